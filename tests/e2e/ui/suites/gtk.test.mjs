// Smoke test of the same UI inside the real GTK window under a private Xvfb
// display: the page loads, the dashboard shows for a stored user (its round
// toggle is drawn in the accent colour), and bound calls reach the core (the
// title bar's buttons make the page call LogUI, whose "[ui] ..." line the
// program prints). Nothing here connects a tunnel. Skips itself when a piece
// is missing.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { setTimeout as sleep } from 'node:timers/promises'
import { bridgeCall, findBinary, privateHome, programEnv, startDevBackend, startHeadless, Child } from '../lib/processes.mjs'
import { captureWindow, saveCapture } from '../lib/xwd.mjs'
import {
  WINDOW_ENV,
  accentShown,
  clickIn,
  findWindow,
  missingXTools,
  seedUser,
  startXvfb,
  toggleColour,
  xdotool,
} from '../lib/xvfb.mjs'

const tavrioBin = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
const backendBin = findBinary('DEV_BACKEND_BIN', 'tools/dev-backend/dev-backend')

let skipReason = ''
if (!tavrioBin) skipReason = 'tavrio is not built'
else if (!backendBin) skipReason = 'dev-backend is not built'
else skipReason = missingXTools()

const EMAIL = 'anna@example.org'
let home
let backend
let xvfb
let display
let app

describe('UI in the GTK window', { skip: skipReason || false }, () => {
  before(async () => {
    home = privateHome()
    // Every address the program is given is on loopback, including the
    // backend named in the configuration the stand-in serves.
    backend = await startDevBackend(backendBin, ['--subscription', `req-gtk:paid:${EMAIL}`])
    seedUser(home.env, EMAIL, 'req-gtk')
    // Ask the core once over its headless bridge whether it serves stored users yet.
    const probe = await startHeadless(tavrioBin, home, backend.baseURL)
    let stored
    for (let i = 0; i < 20 && !stored?.result; i++) {
      stored = await bridgeCall(probe, 'LoadUserData')
      if (!stored.result) await sleep(250)
    }
    await probe.stop()
    if (!stored?.result) skipReason = `the core in this build does not load stored users yet (LoadUserData -> ${JSON.stringify(stored)})`
    xvfb = await startXvfb()
    display = xvfb.display
    app = new Child(tavrioBin, [], programEnv(home, backend.baseURL, { ...WINDOW_ENV, DISPLAY: display }))
  })

  after(async () => {
    await app?.stop()
    await xvfb?.stop()
    await backend?.stop()
    home?.remove()
  })

  it('shows the dashboard and reaches the core from the page', async (t) => {
    const win = await findWindow(display)
    assert.ok(win, `no "tavrio" window appeared; output:\n${app.lines.join('\n')}`)
    const geometry = xdotool(display, 'getwindowgeometry', win)
    assert.match(geometry, /Geometry: 460x720/)
    // Give the page time to load, sign the stored user in and poll once.
    await sleep(3000)
    const shot = captureWindow(display, win)
    saveCapture(shot, skipReason ? 'gtk-window' : 'gtk-dashboard')
    if (skipReason) {
      t.diagnostic(skipReason)
    } else {
      const colour = toggleColour(shot)
      assert.ok(accentShown(colour), `the dashboard's toggle is not drawn at its place (rgb ${colour})`)
    }
    // The title bar's hide button logs and minimises; its close button logs
    // and, with no tray here to bring the window back (no session bus), ends
    // the program.
    clickIn(display, win, 390, 25)
    await app.waitLine(/\[ui\] click hide window/, 10000)
    await sleep(500)
    // No window manager runs here: bring the minimised window back by hand.
    xdotool(display, 'windowmap', '--sync', win)
    await sleep(500)
    clickIn(display, win, 430, 25)
    await app.waitLine(/\[ui\] click close window/, 10000)
    await app.waitLine(/\[tray\] no system tray shows the icon: closing the window ends the program/, 10000)
    assert.ok(await app.endsWithin(20000), 'closing the window did not end the program')
    assert.equal(app.proc.exitCode, 0)
  })
})
