// `make demo` as a newcomer meets it: the script starts, prints where to go,
// the UI in Chromium (on this machine, through the forwarded port) signs in
// and switches the tunnel on, and the demo page answers through the AWG
// tunnel; then VLESS is chosen in the settings and the page answers through
// the provider's VLESS server. SIGTERM while connected leaves no namespace,
// link, journal, folder or process, and a second demo right after starts
// signed out (its backend is a new one) and connects after a new sign-in.
// Root only (the demo's network namespaces).
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchBrowser, screenshot } from '../lib/browser.mjs'
import { Child, findBinary, privateHome } from '../lib/processes.mjs'
import { ProfileScreen, SettingsScreen, signIn } from '../lib/pages.mjs'

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..')
const TAVRIO = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
// scripts/demo takes the build folder the three programs were built in.
const BUILD = TAVRIO && resolve(dirname(TAVRIO), '..', '..')
const CLIENT_NS = 'tavrio-demo-client'
const SERVER_NS = 'tavrio-demo'
const EMAIL = 'newcomer@example.org'
const VLESS_LINK = 'tavrio-vless'
// Where the proxy core journals its routes while the VLESS tunnel is up.
const VLESS_JOURNAL = `/var/lib/amneziawg/${VLESS_LINK}.journal`

function sh(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8' })
}

function skipReason() {
  if (process.getuid() !== 0) return 'needs root (the demo creates network namespaces)'
  if (!BUILD || !existsSync(resolve(BUILD, 'tools/awg-tunnel/awg-tunnel'))) return 'needs tavrio, dev-backend and awg-tunnel built'
  if (sh('ip', ['netns', 'list']).split('\n').some((l) => l.split(' ')[0] === SERVER_NS)) return 'a demo is running on this machine'
  return ''
}
const skip = skipReason()

/** A port nothing listens on right now. */
async function freePort() {
  const srv = createServer()
  await new Promise((r) => srv.listen(0, '127.0.0.1', r))
  const { port } = srv.address()
  await new Promise((r) => srv.close(r))
  return port
}

/** The demo page as the user's side sees it, or '' when it does not answer. */
function demoPage() {
  try {
    return sh('ip', ['netns', 'exec', CLIENT_NS, 'curl', '-s', '--max-time', '3', 'http://10.214.0.1/'])
  } catch {
    return ''
  }
}

/** The user's side: its links and routes naming the VLESS tunnel. */
function vlessTraces() {
  const out = []
  for (const what of [['link', 'show'], ['route', 'show', 'table', 'all']]) {
    out.push(...sh('ip', ['-n', CLIENT_NS, '-o', ...what]).split('\n').filter((l) => l.includes(VLESS_LINK)))
  }
  return out
}

/** What a demo may leave behind: namespaces, links, its resolv.conf, the proxy core's journal, processes. */
function leftovers() {
  const left = []
  const ns = sh('ip', ['netns', 'list']).split('\n').map((l) => l.split(' ')[0])
  for (const n of [SERVER_NS, CLIENT_NS]) if (ns.includes(n)) left.push(`namespace ${n}`)
  if (/tvdemo/.test(sh('ip', ['-o', 'link', 'show']))) left.push('a tvdemo link')
  if (existsSync(`/etc/netns/${CLIENT_NS}`)) left.push(`/etc/netns/${CLIENT_NS}`)
  if (existsSync(VLESS_JOURNAL)) left.push(VLESS_JOURNAL)
  // The script's folder (tail, forwarders), the servers, the program.
  for (const pat of ['tavrio-demo\\.', 'tvdemo-srv', '--whoami', 'vless-test-server', '10\\.213\\.0\\.2:51820', 'tavrio --headless --listen 127\\.0\\.0\\.1:']) {
    try {
      left.push(...sh('pgrep', ['-af', '--', pat]).trim().split('\n').filter(Boolean))
    } catch {
      // pgrep: nothing matched
    }
  }
  return left
}

/** The page's address the demo's summary names. */
function demoURL(demo) {
  return demo.lines.map((l) => l.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/)?.[0]).find(Boolean)
}

async function startDemo(port, home) {
  const demo = new Child('sh', [resolve(ROOT, 'scripts/demo'), BUILD], {
    ...home.env,
    PATH: process.env.PATH,
    TAVRIO_DEMO_PORT: String(port),
  })
  await demo.waitLine(/Ctrl-C stops everything/, 60000)
  return demo
}

async function stopDemo(demo) {
  demo.proc.kill('SIGTERM')
  await demo.exited
  // tail follows the script's pid and ends within its poll interval.
  for (let i = 0; i < 20 && leftovers().length; i++) await new Promise((r) => setTimeout(r, 250))
}

describe('make demo', { skip: skip || false }, () => {
  // The demo and the signed-in page the AWG case leaves for the VLESS case.
  let demo, browser, home, page, dashboard

  before(async () => {
    home = privateHome()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    if (demo) await stopDemo(demo)
    home?.remove()
  })

  it('connects through the AWG tunnel', { timeout: 240000 }, async () => {
    const port = await freePort()
    demo = await startDemo(port, home)
    const url = demoURL(demo)
    assert.ok(url?.startsWith(`http://127.0.0.1:${port}/`), `the summary names the address on port ${port}`)
    assert.ok(demo.lines.some((l) => l.includes('otp: EMAIL CODE')), 'the summary says where the code appears')
    assert.ok(demo.lines.some((l) => l.includes('Протокол: VLESS')), 'the summary says how to choose VLESS')

    assert.match(demoPage(), /came from 10\.213\.0\.1\b/, 'before connecting the page is reached over the plain link')

    page = await browser.context.newPage()
    await page.goto(url)
    dashboard = await signIn(page, EMAIL, demo)
    await dashboard.toggle().click()
    await page.waitForSelector('[data-test=toggle][data-state=connected]', { timeout: 30000 })
    await screenshot(page, 'demo-connected')
    assert.match(demoPage(), /came from 10\.214\.0\.([2-9]|\d\d+)\b/, 'once connected the request crosses the tunnel')
    await dashboard.toggle().click()
    await page.waitForSelector('[data-test=toggle][data-state=disconnected]', { timeout: 30000 })
    assert.match(demoPage(), /came from 10\.213\.0\.1\b/)
  })

  it('connects through the VLESS server; SIGTERM while connected leaves nothing; a second demo signs in and connects', { timeout: 240000 }, async () => {
    assert.ok(demo && page, 'the AWG case started the demo and signed in')
    // The protocol is the user's setting; the next connect reads it.
    await page.getByRole('link', { name: 'Профиль' }).click()
    const profile = new ProfileScreen(page)
    await profile.expectPath('/profile')
    await profile.openSettings()
    const settings = new SettingsScreen(page)
    await settings.expectPath('/settings')
    await settings.option('VLESS').click()
    await page.waitForSelector('[data-test=option][aria-pressed=true]:has-text("VLESS")', { timeout: 5000 })
    await page.locator('[data-test=back]').click()
    await profile.expectPath('/profile')
    await page.locator('[data-test=back]').click()
    await dashboard.expectPath('/dashboard')

    const connect = async () => {
      await dashboard.toggle().click()
      await page.waitForSelector('[data-test=toggle][data-state=connected]', { timeout: 30000 })
    }
    await connect()
    await screenshot(page, 'demo-connected-vless')
    assert.match(demoPage(), /came from 10\.214\.0\.1\b/, 'the VLESS server fetched the page on the provider\'s side')
    assert.ok(vlessTraces().some((l) => /^\d+: tavrio-vless/.test(l)), 'the VLESS tunnel device is up')
    await dashboard.toggle().click()
    await page.waitForSelector('[data-test=toggle][data-state=disconnected]', { timeout: 30000 })
    assert.deepEqual(vlessTraces(), [], 'disconnect removes the device and its routes')
    assert.equal(existsSync(VLESS_JOURNAL), false, 'and the routes\' journal')
    assert.match(demoPage(), /came from 10\.213\.0\.1\b/)

    await connect()
    assert.match(demoPage(), /came from 10\.214\.0\.1\b/)
    await page.close()
    page = undefined
    await stopDemo(demo)
    demo = undefined
    assert.deepEqual(leftovers(), [])

    // The second demo's backend is a new one: the program starts signed
    // out, and a new sign-in connects.
    demo = await startDemo(await freePort(), home)
    assert.match(demoPage(), /came from 10\.213\.0\.1\b/, 'the second demo has its network')
    page = await browser.context.newPage()
    await page.goto(demoURL(demo))
    dashboard = await signIn(page, EMAIL, demo)
    await connect()
    assert.match(demoPage(), /came from 10\.214\.0\.([2-9]|\d\d+)\b/, 'the second demo connects, through AWG: its profile is new')
    await page.close()
    page = undefined
    await stopDemo(demo)
    demo = undefined
    assert.deepEqual(leftovers(), [])
  })
})
