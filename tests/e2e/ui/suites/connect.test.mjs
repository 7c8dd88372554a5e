// The connect switch for real: `tavrio --headless`, `dev-backend` and the
// browser run inside a client network namespace whose veth reaches a server
// namespace running `awg-tunnel` as the AWG server; the dashboard's switch
// brings the tunnel up (a ping crosses it) and down (nothing left).
// Needs root (namespaces, CAP_NET_ADMIN); skips itself otherwise.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { generateKeyPairSync } from 'node:crypto'
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { Child, findBinary, privateHome } from '../lib/processes.mjs'

const tavrioBin = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
const backendBin = findBinary('DEV_BACKEND_BIN', 'tools/dev-backend/dev-backend')
const tunnelBin = findBinary('AWG_TUNNEL_BIN', 'tools/awg-tunnel/awg-tunnel')

let skipReason = ''
if (process.getuid?.() !== 0) skipReason = 'needs root for network namespaces'
else if (!tavrioBin || !backendBin || !tunnelBin) skipReason = 'tavrio, dev-backend or awg-tunnel is not built'

const EMAIL = 'road@example.org'
// Names unique to this process; the prefix lets namespace helpers of other
// test runs remove them when this process died.
const CLIENT = `tvf-${process.pid}-c`
const SERVER = `tvf-${process.pid}-s`

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString()
const inClient = (...args) => spawnSync('ip', ['netns', 'exec', CLIENT, ...args], { stdio: 'pipe' })

/** A Curve25519 pair in the tunnel configuration's base64 form. */
function keyPair() {
  const { publicKey, privateKey } = generateKeyPairSync('x25519')
  const b64 = (jwkValue) => Buffer.from(jwkValue, 'base64url').toString('base64')
  return { priv: b64(privateKey.export({ format: 'jwk' }).d), pub: b64(publicKey.export({ format: 'jwk' }).x) }
}

/** Runs a command through `ip netns exec CLIENT`, as a Child. */
const clientChild = (bin, args, env) => new Child('ip', ['netns', 'exec', CLIENT, bin, ...args], env)

async function until(what, f, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    if (await f()) return
    await sleep(200)
  }
  throw new Error(`timed out waiting until ${what}`)
}

describe('connect switch with a real AWG server', { skip: skipReason || false }, () => {
  let home, work, server, backend, core, browser

  before(async () => {
    home = privateHome()
    work = join(home.dir, 'net')
    mkdirSync(work)
    ip('netns', 'add', CLIENT)
    ip('netns', 'add', SERVER)
    // Programs in the client namespace see their own resolver file, never the host's.
    mkdirSync(`/etc/netns/${CLIENT}`, { recursive: true })
    writeFileSync(`/etc/netns/${CLIENT}/resolv.conf`, 'nameserver 192.0.2.53\n')
    ip('-n', CLIENT, 'link', 'set', 'lo', 'up')
    ip('-n', SERVER, 'link', 'set', 'lo', 'up')
    ip('-n', CLIENT, 'link', 'add', 'phy0', 'type', 'veth', 'peer', 'name', 'wan0')
    ip('-n', CLIENT, 'link', 'set', 'wan0', 'netns', SERVER)
    ip('-n', CLIENT, 'addr', 'add', '10.77.0.2/24', 'dev', 'phy0')
    ip('-n', SERVER, 'addr', 'add', '10.77.0.1/24', 'dev', 'wan0')
    ip('-n', CLIENT, 'link', 'set', 'phy0', 'up')
    ip('-n', SERVER, 'link', 'set', 'wan0', 'up')
    ip('-n', CLIENT, 'route', 'add', 'default', 'via', '10.77.0.1', 'dev', 'phy0')

    const serverKeys = keyPair()
    const clientKeys = keyPair()
    const serverConf = join(work, 'server.conf')
    writeFileSync(
      serverConf,
      `[Interface]\nPrivateKey = ${serverKeys.priv}\nListenPort = 51820\nAddress = 10.66.0.1/24\n\n` +
        `[Peer]\nPublicKey = ${clientKeys.pub}\nAllowedIPs = 10.66.0.2/32\n`,
    )
    chmodSync(serverConf, 0o600)
    server = new Child('ip', ['netns', 'exec', SERVER, tunnelBin, 'up', serverConf, '--name', 'tvf-srv0'], {
      PATH: process.env.PATH,
    })
    await server.waitLine(/Startup complete/)

    // The stand-in backend hands out configurations for that server: the
    // provider shape with an /24 address and a full tunnel.
    const backendArgs = ['--otp', '4321', '--subscription', `req-road:paid:${EMAIL}`, '--endpoint', '10.77.0.1:51820',
      '--server-public-key', serverKeys.pub, '--client-private-key', clientKeys.priv, '--address-prefix', '10.66.0.',
      '--address-bits', '24', '--allowed-ips', '0.0.0.0/0']
    backend = clientChild(backendBin, ['--listen', '127.0.0.1:0', ...backendArgs], { PATH: process.env.PATH })
    const line = await backend.waitLine(/^dev-backend: listening on /)
    backend.baseURL = line.replace('dev-backend: listening on ', '').trim()

    core = clientChild(tavrioBin, ['--headless', '--listen', '127.0.0.1:0'], {
      PATH: process.env.PATH,
      ...home.env,
      AWG_CONFIG_URL: `${backend.baseURL}/tavrio/desktop/config.json`,
      TAVRIO_MIRROR_BASES: `${backend.baseURL}/`,
    })
    core.pageURL = (await core.waitLine(/^bridge: http:\/\/127\.0\.0\.1:\d+\/\?token=/)).replace('bridge: ', '').trim()

    // The browser joins them in the client namespace (its loopback).
    const wrapper = join(work, 'chromium-in-netns')
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${CLIENT} ${process.env.CHROMIUM_PATH || '/usr/bin/chromium'} "$@"\n`)
    chmodSync(wrapper, 0o755)
    process.env.CHROMIUM_PATH = wrapper
    const { launchBrowser } = await import('../lib/browser.mjs')
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await core?.stop()
    await backend?.stop()
    await server?.stop()
    for (const ns of [CLIENT, SERVER]) spawnSync('ip', ['netns', 'del', ns])
    rmSync(`/etc/netns/${CLIENT}`, { recursive: true, force: true })
    home?.remove()
  })

  it('brings the tunnel up and down', async () => {
    const { signIn } = await import('../lib/pages.mjs')
    const { screenshot } = await import('../lib/browser.mjs')
    const page = await browser.context.newPage()
    await page.goto(core.pageURL)
    const dashboard = await signIn(page, EMAIL, backend)
    await page.locator('[data-test=choice]').first().waitFor()
    await dashboard.waitState('disconnected')

    await dashboard.toggle().click()
    await page.waitForSelector('[data-test=toggle][data-state=connected]', { timeout: 30000 })
    await screenshot(page, 'connect-connected')
    assert.equal(inClient('ip', 'link', 'show', 'tavrio-tunnel').status, 0, 'the tunnel interface exists')
    assert.match(inClient('ip', 'addr', 'show', 'dev', 'tavrio-tunnel').stdout.toString(), /10\.66\.0\.2\/24/)
    await until('a ping crosses the tunnel', () => inClient('ping', '-c', '1', '-W', '2', '10.66.0.1').status === 0)
    assert.match(inClient('ip', 'route', 'get', '192.0.2.1').stdout.toString(), /dev tavrio-tunnel/)

    await dashboard.toggle().click()
    await page.waitForSelector('[data-test=toggle][data-state=disconnected]', { timeout: 30000 })
    await until('the interface is gone', () => inClient('ip', 'link', 'show', 'tavrio-tunnel').status !== 0)
    assert.doesNotMatch(inClient('ip', 'route', 'show').stdout.toString(), /tavrio-tunnel/)
    await screenshot(page, 'connect-disconnected')
  })
})
