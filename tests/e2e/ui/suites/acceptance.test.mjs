// The whole road of the product, as a user walks it, against the real core
// and a real AWG tunnel. Runs inside the client namespace that
// `run-acceptance` builds; the server side (AWG server, backend stand-in,
// who-am-I page) runs in the server namespace.
//
// Road: onboarding -> sign in with e-mail and code -> dashboard -> connect
// (the core downloads the configuration and brings the tunnel up) -> a
// request crosses the tunnel -> the backend changes the configuration and
// the watcher reconnects silently -> local route keeps the domestic prefix
// outside the tunnel -> the backend blocks the user (the blocked state
// shows, the tunnel stays up) -> disconnect leaves nothing behind -> sign
// out. Prints the connect-to-first-byte times and the core's memory.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { launchBrowser, screenshot } from '../lib/browser.mjs'
import { Child, bridgeCall, privateHome, startHeadless } from '../lib/processes.mjs'
import { ProfileScreen, signIn } from '../lib/pages.mjs'

const SERVER_NS = process.env.ACC_SERVER_NS
const skipReason = SERVER_NS ? '' : 'run through tests/e2e/ui/run-acceptance (needs its namespaces)'

const EMAIL = 'road@example.org'
const REQUEST_ID = 'req-road'
const SERVER_ADDR = '10.213.9.2'
const TUNNEL_SERVER = '10.214.9.1'
const DOMESTIC = '10.215.0.1'
const WATCH_MS = 80000 // one watcher period (1 minute) and some slack

let server, page80, backend, core, home, browser, events, work

function inServer(bin, args) {
  return new Child('ip', ['netns', 'exec', SERVER_NS, bin, ...args], { PATH: process.env.PATH })
}

function sh(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8' })
}

/** Everything the tunnel may change: addresses, links, routes, rules, DNS. */
function networkState() {
  return [
    sh('ip', ['-o', 'link', 'show']).replace(/\s+link\/\S+ .*$/gm, ''),
    sh('ip', ['-o', 'addr', 'show']).replace(/valid_lft.*$/gm, ''),
    sh('ip', ['-4', 'route', 'show', 'table', 'all']),
    sh('ip', ['-6', 'route', 'show', 'table', 'all']).replace(/expires \S+/g, ''),
    sh('ip', ['-4', 'rule', 'show']),
    readFileSync('/etc/resolv.conf', 'utf8'),
  ].join('\n----\n')
}

/** The who-am-I page's answer at addr, or '' when it does not answer in time. */
async function whoami(addr, timeoutMs = 1000) {
  try {
    const res = await fetch(`http://${addr}/`, { signal: AbortSignal.timeout(timeoutMs) })
    return await res.text()
  } catch {
    return ''
  }
}

/** Polls the who-am-I page until it answers; the time it took in ms. */
async function firstByte(addr, since, deadlineMs = 30000) {
  while (Date.now() - since < deadlineMs) {
    if ((await whoami(addr, 400)) !== '') return Date.now() - since
    await sleep(25)
  }
  throw new Error(`nothing crossed to ${addr} within ${deadlineMs} ms`)
}

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)
  return m ? Number(m[1]) : NaN
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}

/** The bridge's event stream, read with fetch so the token travels in a header. */
function subscribe(child) {
  const seen = []
  const waiters = []
  const ac = new AbortController()
  ;(async () => {
    const res = await fetch(`${child.origin}/api/events`, {
      headers: { 'X-Bridge-Token': child.token, Accept: 'text/event-stream' },
      signal: ac.signal,
    })
    const decoder = new TextDecoder()
    let buf = ''
    for await (const chunk of res.body) {
      buf += decoder.decode(chunk, { stream: true })
      let nl
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl).trim()
        buf = buf.slice(nl + 1)
        if (!line.startsWith('data:')) continue
        try {
          const ev = JSON.parse(line.slice(5))
          seen.push(ev.name)
          for (const w of [...waiters]) w(ev.name)
        } catch {
          // not an event record
        }
      }
    }
  })().catch(() => {})
  return {
    wait(name, timeoutMs) {
      if (seen.includes(name)) return Promise.resolve()
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no "${name}" event within ${timeoutMs} ms (seen: ${seen})`)), timeoutMs)
        waiters.push((n) => {
          if (n !== name) return
          clearTimeout(timer)
          resolve()
        })
      })
    },
    close: () => ac.abort(),
  }
}

async function post(path) {
  const res = await fetch(`${backend.baseURL}${path}`, { method: 'POST' })
  assert.equal(res.status, 200, `${path}: ${await res.text()}`)
}

describe('the whole road in namespaces', { skip: skipReason || false }, () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'tavrio-road-'))
    const awg = process.env.AWG_TUNNEL_BIN
    const key = () => sh(awg, ['genkey']).trim()
    const pub = (k) => execFileSync(awg, ['pubkey'], { input: k + '\n', encoding: 'utf8' }).trim()
    const serverKey = key()
    const clientKey = key()
    const profile = 'Jc=4,Jmin=40,Jmax=70,S1=52,S2=112,H1=1160112451,H2=2882121634,H3=3102446781,H4=3849155602'
    writeFileSync(
      join(work, 'server.conf'),
      ['[Interface]', `PrivateKey = ${serverKey}`, 'ListenPort = 51820', `Address = ${TUNNEL_SERVER}/24`,
        ...profile.split(',').map((kv) => kv.replace('=', ' = ')), '', '[Peer]', `PublicKey = ${pub(clientKey)}`,
        'AllowedIPs = 10.214.9.0/25', ''].join('\n'),
      { mode: 0o600 },
    )
    server = inServer(awg, ['up', join(work, 'server.conf'), '--name', 'tvroad-srv'])
    page80 = inServer(process.env.DEV_BACKEND_BIN, ['--whoami', '--listen', '0.0.0.0:80'])
    await page80.waitLine(/whoami page on/)
    backend = inServer(process.env.DEV_BACKEND_BIN, [
      '--listen', `${SERVER_ADDR}:0`, '--otp', '4321', '--subscription', `${REQUEST_ID}:paid:${EMAIL}`,
      '--endpoint', `${SERVER_ADDR}:51820`, '--server-public-key', pub(serverKey), '--client-private-key', clientKey,
      '--address-prefix', '10.214.9.', '--allowed-ips', '0.0.0.0/0', '--dns', TUNNEL_SERVER,
      '--awg-params', profile, '--refresh-minutes', '1', '--domestic-prefixes', '10.215.0.0/16',
    ])
    const line = await backend.waitLine(/^dev-backend: listening on /)
    backend.baseURL = line.replace('dev-backend: listening on ', '').trim()
    home = privateHome()
    core = await startHeadless(process.env.TAVRIO_BIN, home, backend.baseURL)
    events = subscribe(core)
    browser = await launchBrowser()
  })

  after(async () => {
    events?.close()
    await browser?.close()
    await bridgeCall(core, 'DisconnectAWG').catch(() => {})
    await core?.stop()
    for (const c of [backend, page80, server]) await c?.stop()
    home?.remove()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('signs in, connects, refreshes, splits, is blocked, disconnects and signs out', async () => {
    try {
      await road()
    } catch (e) {
      // What the programs said is the first thing to read when the road breaks.
      for (const [name, c] of [['tavrio', core], ['dev-backend', backend], ['awg server', server]]) {
        console.log(`--- ${name} (last lines) ---\n${(c?.lines ?? []).slice(-40).join('\n')}`)
      }
      throw e
    }
  })

  async function road() {
    // The uplink's IPv6 link-local address is tentative until duplicate
    // detection ends; the snapshot must not catch it half-way.
    for (let i = 0; i < 100 && sh('ip', ['-6', 'addr', 'show', 'tentative']).trim() !== ''; i++) await sleep(100)
    const before = networkState()
    const page = await browser.context.newPage()
    const shot = (name) => screenshot(page, `road-${name}`)
    await page.goto(core.pageURL)

    // Onboarding and sign-in.
    const dashboard = await signIn(page, EMAIL, backend)
    await page.locator('[data-test=choice]').first().waitFor()
    await shot('1-dashboard')
    await sleep(2000)
    const rssIdle = rssKiB(core.proc.pid)

    // Connect: the switch brings the tunnel up and a request crosses it.
    assert.equal(await whoami(TUNNEL_SERVER, 500), '', 'the tunnel network must not be reachable before connecting')
    const connectedState = () => page.waitForSelector('[data-test=toggle][data-state=connected]', { timeout: 30000 })
    const disconnectedState = () => page.waitForSelector('[data-test=toggle][data-state=disconnected]', { timeout: 30000 })
    const times = []
    for (let i = 0; i < 10; i++) {
      const t0 = Date.now()
      await dashboard.toggle().click()
      times.push(await firstByte(TUNNEL_SERVER, t0))
      await connectedState()
      if (i === 0) {
        await shot('2-connected')
        assert.match(await whoami(TUNNEL_SERVER), /came from 10\.214\.9\.\d+/)
        assert.equal((await bridgeCall(core, 'GetAWGStatus')).result, 'connected')
      }
      if (i < 9) {
        await dashboard.toggle().click()
        await disconnectedState()
      }
    }
    const rssConnected = rssKiB(core.proc.pid)

    // The backend changes the configuration: the watcher reconnects silently.
    await post('/dev/change-config')
    await events.wait('awg_config_refreshed', WATCH_MS)
    assert.match(await whoami(TUNNEL_SERVER, 3000), /came from 10\.214\.9\.\d+/)
    await connectedState()
    await shot('3-refreshed')

    // Disconnect through the switch: nothing of the tunnel stays behind.
    await dashboard.toggle().click()
    await disconnectedState()
    assert.equal(networkState(), before)
    assert.equal(await whoami(TUNNEL_SERVER, 500), '')

    // Local route: the domestic prefix leaves outside the tunnel, the rest inside.
    const st = await bridgeCall(core, 'ConnectAWGWithOptions', REQUEST_ID, 'tavrio', '', { local_route: true })
    assert.equal(st.error, undefined, JSON.stringify(st))
    assert.match(await whoami(DOMESTIC, 3000), /came from 10\.213\.9\.1\b/)
    assert.match(await whoami(TUNNEL_SERVER, 3000), /came from 10\.214\.9\.\d+/)
    await bridgeCall(core, 'DisconnectAWG')
    assert.equal(networkState(), before)
    await disconnectedState()

    // Blocked by the backend: the blocked state shows, the tunnel stays up.
    await dashboard.toggle().click()
    await connectedState()
    await post(`/dev/block?id=${REQUEST_ID}`)
    await events.wait('awg_blocked', WATCH_MS)
    await page.waitForSelector('[data-test=toggle][data-state=blocked]', { timeout: 10000 })
    await shot('4-blocked')
    assert.match(await whoami(TUNNEL_SERVER, 3000), /came from 10\.214\.9\.\d+/)
    // A blocked subscription has no switch in the UI; the core still disconnects.
    assert.equal((await bridgeCall(core, 'DisconnectAWG')).error, undefined)
    assert.equal(networkState(), before)

    // Sign out.
    await page.getByRole('link', { name: 'Профиль' }).click()
    const profile = new ProfileScreen(page)
    await profile.logout()
    await page.getByRole('alertdialog').getByRole('button', { name: 'Выйти' }).click()
    await profile.expectPath('/login')
    await shot('5-signed-out')

    console.log(`connect to first byte through the tunnel: median ${median(times)} ms of ${times.length} (${times.join(', ')})`)
    console.log(`core resident memory: idle ${rssIdle} KiB, connected ${rssConnected} KiB`)
  }
})
