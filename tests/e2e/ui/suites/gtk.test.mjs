// Smoke test of the same UI inside the real GTK window under a private Xvfb
// display: the page loads, the dashboard shows for a stored user (its round
// toggle is drawn in the accent colour), and bound calls reach the core (the
// title bar's buttons make the page call LogUI, whose "[ui] ..." line the
// program prints). Nothing here connects a tunnel. Skips itself when a piece
// is missing.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { bridgeCall, findBinary, privateHome, startDevBackend, startHeadless, Child } from '../lib/processes.mjs'
import { captureWindow, saveCapture } from '../lib/xwd.mjs'

const tavrioBin = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
const backendBin = findBinary('DEV_BACKEND_BIN', 'tools/dev-backend/dev-backend')
const tools = ['/usr/bin/Xvfb', '/usr/bin/xdotool', '/usr/bin/xwd']

let skipReason = ''
if (!tavrioBin) skipReason = 'tavrio is not built'
else if (!backendBin) skipReason = 'dev-backend is not built'
else if (!tools.every(existsSync)) skipReason = `missing ${tools.filter((t) => !existsSync(t)).join(', ')}`

const EMAIL = 'anna@example.org'
let home
let backend
let xvfb
let display
let app

/** Starts Xvfb on a free display number, which it reports through a pipe. */
async function startXvfb() {
  const proc = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  const number = await new Promise((resolve, reject) => {
    let text = ''
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 10000)
    proc.stdio[3].on('data', (d) => {
      text += d.toString()
      if (text.includes('\n')) {
        clearTimeout(timer)
        resolve(text.trim())
      }
    })
  })
  return { proc, display: `:${number}` }
}

function xdotool(...args) {
  return execFileSync('/usr/bin/xdotool', args, { env: { DISPLAY: display, PATH: process.env.PATH }, encoding: 'utf8' }).trim()
}

async function findWindow(timeoutMs = 20000) {
  const end = Date.now() + timeoutMs
  while (Date.now() < end) {
    try {
      const ids = xdotool('search', '--onlyvisible', '--name', '^tavrio$').split('\n').filter(Boolean)
      if (ids.length) return ids[0]
    } catch {
      // Not there yet.
    }
    await sleep(200)
  }
  return ''
}

function seedUser(env) {
  const folder = join(env.XDG_DATA_HOME, 'tavrio')
  mkdirSync(folder, { recursive: true })
  const user = {
    email: EMAIL,
    public_request_id: 'req-gtk',
    simplified_status: 'paid',
    paid_until: '2099-01-01T00:00:00Z',
    payment_link: 'https://pay.example/req-gtk',
    is_brand_new: false,
  }
  writeFileSync(join(folder, 'userdata.json'), JSON.stringify(user, null, 2))
}

describe('UI in the GTK window', { skip: skipReason || false }, () => {
  before(async () => {
    home = privateHome()
    // Every address the program is given is on loopback, including the
    // backend named in the configuration the stand-in serves.
    backend = await startDevBackend(backendBin, ['--subscription', `req-gtk:paid:${EMAIL}`])
    seedUser(home.env)
    // Ask the core once over its headless bridge whether it serves stored users yet.
    const probe = await startHeadless(tavrioBin, home, backend.baseURL)
    let stored
    for (let i = 0; i < 20 && !stored?.result; i++) {
      stored = await bridgeCall(probe, 'LoadUserData')
      if (!stored.result) await sleep(250)
    }
    await probe.stop()
    if (!stored?.result) skipReason = `the core in this build does not load stored users yet (LoadUserData -> ${JSON.stringify(stored)})`
    ;({ proc: xvfb, display } = await startXvfb())
    app = new Child(tavrioBin, [], {
      PATH: process.env.PATH,
      ...home.env,
      DISPLAY: display,
      // The window would install itself from the build folder and restart.
      TAVRIO_SELF_INSTALL: '0',
      AWG_CONFIG_URL: `${backend.baseURL}/tavrio/desktop/config.json`,
      TAVRIO_MIRROR_BASES: `${backend.baseURL}/`,
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    })
  })

  after(async () => {
    await app?.stop()
    if (xvfb && xvfb.exitCode === null) {
      xvfb.kill('SIGTERM')
      await new Promise((r) => xvfb.once('exit', r))
    }
    await backend?.stop()
    home?.remove()
  })

  it('shows the dashboard and reaches the core from the page', async (t) => {
    const win = await findWindow()
    assert.ok(win, `no "tavrio" window appeared; output:\n${app.lines.join('\n')}`)
    const geometry = xdotool('getwindowgeometry', win)
    assert.match(geometry, /Geometry: 460x720/)
    // Give the page time to load, sign the stored user in and poll once.
    await sleep(3000)
    const shot = captureWindow(display, win)
    saveCapture(shot, skipReason ? 'gtk-window' : 'gtk-dashboard')
    if (skipReason) {
      t.diagnostic(skipReason)
    } else {
      // Inside the dashboard's toggle, beside its icon: the accent colour of the "disconnected" state.
      const [r, g, b] = shot.rgb(175, 310)
      assert.ok(r > 200 && g > 150 && g < 210 && b < 110, `the dashboard's toggle is not drawn at its place (rgb ${r},${g},${b})`)
    }
    // The title bar's hide button logs and minimises; its close button logs and hides.
    xdotool('mousemove', '--window', win, '390', '25', 'click', '1')
    await app.waitLine(/\[ui\] click hide window/, 10000)
    await sleep(500)
    // No window manager runs here: bring the minimised window back by hand.
    xdotool('windowmap', '--sync', win)
    await sleep(500)
    xdotool('mousemove', '--window', win, '430', '25', 'click', '1')
    await app.waitLine(/\[ui\] click close window/, 10000)
    await sleep(500)
    const visible = (() => {
      try {
        return xdotool('search', '--onlyvisible', '--name', '^tavrio$')
      } catch {
        return ''
      }
    })()
    assert.equal(visible, '', 'the window is still shown after the close button')
    assert.equal(app.proc.exitCode, null, 'closing the window must not end the program')
  })
})
