// The window mode with a real tunnel: the program runs with its GTK window
// on a private Xvfb display inside a client network namespace (one uplink,
// its own bind-mounted resolv.conf) whose veth reaches a server namespace
// running `awg-tunnel` as the AWG server. A stored user's dashboard shows,
// a click on its switch brings up a provider-shaped tunnel (an /24 address,
// a full tunnel with DNS); then SIGTERM ends the program, which must take
// the tunnel down on its way out: interface, routes and resolver file as
// before. Needs root and the X tools; skips itself otherwise.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { findBinary, privateHome, programEnv } from '../lib/processes.mjs'
import { expectTunnelUp, startAwgRoad, until } from '../lib/awgRoad.mjs'
import { captureWindow, saveCapture } from '../lib/xwd.mjs'
import { TOGGLE, WINDOW_ENV, accentShown, clickIn, findWindow, missingXTools, seedUser, startXvfb, toggleColour } from '../lib/xvfb.mjs'

const tavrioBin = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
const backendBin = findBinary('DEV_BACKEND_BIN', 'tools/dev-backend/dev-backend')
const tunnelBin = findBinary('AWG_TUNNEL_BIN', 'tools/awg-tunnel/awg-tunnel')

let skipReason = ''
if (process.getuid?.() !== 0) skipReason = 'needs root for network namespaces'
else if (!tavrioBin || !backendBin || !tunnelBin) skipReason = 'tavrio, dev-backend or awg-tunnel is not built'
else skipReason = missingXTools()

const EMAIL = 'window@example.org'
const REQUEST_ID = 'req-window'
const TUNNEL_DNS = '10.66.0.1'

describe('window mode with a real AWG server', { skip: skipReason || false }, () => {
  let home, road, xvfb, app

  before(async () => {
    home = privateHome()
    road = await startAwgRoad({
      tunnelBin,
      backendBin,
      tag: 'tvf-w',
      subscription: `${REQUEST_ID}:paid:${EMAIL}`,
      backendArgs: ['--dns', TUNNEL_DNS],
    })
    seedUser(home.env, EMAIL, REQUEST_ID)
    xvfb = await startXvfb()
    app = road.clientChild(tavrioBin, [], programEnv(home, road.backend.baseURL, { ...WINDOW_ENV, DISPLAY: xvfb.display }))
  })

  after(async () => {
    await app?.stop()
    await xvfb?.stop()
    await road?.stop()
    home?.remove()
  })

  it('connects from the window and takes the tunnel down when the program is ended', async () => {
    const resolvFile = `/etc/netns/${road.client}/resolv.conf`
    const resolvBefore = readFileSync(resolvFile, 'utf8')
    const routesBefore = road.inClient('ip', 'route', 'show').stdout.toString()
    const display = xvfb.display
    const win = await findWindow(display)
    assert.ok(win, `no "tavrio" window appeared; output:\n${app.lines.join('\n')}`)
    await until('the dashboard shows', () => accentShown(toggleColour(captureWindow(display, win))), 30000)

    clickIn(display, win, TOGGLE.x, TOGGLE.y)
    await app.waitLine(/\[awg\] tunnel connected name=tavrio-tunnel/, 30000)
    await expectTunnelUp(road)
    saveCapture(captureWindow(display, win), 'gtk-connected')
    assert.match(readFileSync(resolvFile, 'utf8'), new RegExp(`^nameserver ${TUNNEL_DNS.replaceAll('.', '\\.')}$`, 'm'))

    // As a session's end or `kill` ends it: no click, no disconnect first.
    app.proc.kill('SIGTERM')
    assert.ok(await app.endsWithin(20000), `the program did not end within 20 s of SIGTERM; output:\n${app.lines.join('\n')}`)
    assert.equal(app.proc.exitCode, 0, `exit status; output:\n${app.lines.join('\n')}`)
    assert.notEqual(road.inClient('ip', 'link', 'show', 'tavrio-tunnel').status, 0, 'the tunnel interface is left behind')
    assert.equal(road.inClient('ip', 'route', 'show').stdout.toString(), routesBefore)
    assert.equal(readFileSync(resolvFile, 'utf8'), resolvBefore)
  })
})
