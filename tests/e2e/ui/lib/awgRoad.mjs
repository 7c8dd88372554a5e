// A user's machine and a provider, each a network namespace of its own,
// joined by a veth pair: the provider runs `awg-tunnel` as the AWG server,
// the client runs `dev-backend`, which hands out configurations for that
// server in the provider shape (an /24 address and a full tunnel). The
// programs under test run in the client namespace, whose only uplink is the
// veth and whose resolver file is its own. Needs root.
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { generateKeyPairSync } from 'node:crypto'
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { Child } from './processes.mjs'

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString()

/** A Curve25519 pair in the tunnel configuration's base64 form. */
function keyPair() {
  const { publicKey, privateKey } = generateKeyPairSync('x25519')
  const b64 = (jwkValue) => Buffer.from(jwkValue, 'base64url').toString('base64')
  return { priv: b64(privateKey.export({ format: 'jwk' }).d), pub: b64(publicKey.export({ format: 'jwk' }).x) }
}

/** Polls f every 200 ms until it holds; throws after timeoutMs. */
export async function until(what, f, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    if (await f()) return
    await sleep(200)
  }
  throw new Error(`timed out waiting until ${what}`)
}

/**
 * Checks the client's tunnel as the configuration asks: the interface with
 * its /24 address, a ping to the server's tunnel address crossing it, and
 * any other address routed into it (a full tunnel).
 */
export async function expectTunnelUp(road) {
  const addr = road.inClient('ip', 'addr', 'show', 'dev', 'tavrio-tunnel')
  assert.equal(addr.status, 0, 'the tunnel interface exists')
  assert.match(addr.stdout.toString(), /10\.66\.0\.2\/24/)
  await until('a ping crosses the tunnel', () => road.inClient('ping', '-c', '1', '-W', '2', road.serverTunnelAddress).status === 0)
  assert.match(road.inClient('ip', 'route', 'get', '192.0.2.1').stdout.toString(), /dev tavrio-tunnel/)
}

/**
 * Builds the two namespaces (named from tag and this process's id: a tag
 * beginning "tvf-" or being "tvf" gives them the prefix that the namespace
 * helpers of other test runs remove when this process died), starts
 * the AWG server and the backend stand-in (`--subscription` from
 * subscription, e.g. "req-road:paid:road@example.org"; backendArgs are
 * passed on as well). road.work is a private folder (the server's
 * configuration is kept there), removed by road.stop().
 */
export async function startAwgRoad({ tunnelBin, backendBin, tag, subscription, backendArgs = [] }) {
  const work = mkdtempSync(join(tmpdir(), 'tavrio-road-'))
  const client = `${tag}-${process.pid}-c`
  const server = `${tag}-${process.pid}-s`
  const road = {
    client,
    server,
    work,
    serverTunnelAddress: '10.66.0.1',
    /** Runs a command in the client namespace and waits for it. */
    inClient: (...args) => spawnSync('ip', ['netns', 'exec', client, ...args], { stdio: 'pipe' }),
    /** Starts a program in the client namespace, as a Child. */
    clientChild: (bin, args, env) => new Child('ip', ['netns', 'exec', client, bin, ...args], env),
    async stop() {
      await road.backend?.stop()
      await road.awgServer?.stop()
      for (const ns of [client, server]) spawnSync('ip', ['netns', 'del', ns])
      rmSync(`/etc/netns/${client}`, { recursive: true, force: true })
      rmSync(work, { recursive: true, force: true })
    },
  }
  try {
    ip('netns', 'add', client)
    ip('netns', 'add', server)
    // Programs in the client namespace see their own resolver file, never the host's.
    mkdirSync(`/etc/netns/${client}`, { recursive: true })
    writeFileSync(`/etc/netns/${client}/resolv.conf`, 'nameserver 192.0.2.53\n')
    ip('-n', client, 'link', 'set', 'lo', 'up')
    ip('-n', server, 'link', 'set', 'lo', 'up')
    ip('-n', client, 'link', 'add', 'phy0', 'type', 'veth', 'peer', 'name', 'wan0')
    ip('-n', client, 'link', 'set', 'wan0', 'netns', server)
    ip('-n', client, 'addr', 'add', '10.77.0.2/24', 'dev', 'phy0')
    ip('-n', server, 'addr', 'add', '10.77.0.1/24', 'dev', 'wan0')
    ip('-n', client, 'link', 'set', 'phy0', 'up')
    ip('-n', server, 'link', 'set', 'wan0', 'up')
    ip('-n', client, 'route', 'add', 'default', 'via', '10.77.0.1', 'dev', 'phy0')

    const serverKeys = keyPair()
    const clientKeys = keyPair()
    const serverConf = join(work, 'server.conf')
    writeFileSync(
      serverConf,
      `[Interface]\nPrivateKey = ${serverKeys.priv}\nListenPort = 51820\nAddress = 10.66.0.1/24\n\n` +
        `[Peer]\nPublicKey = ${clientKeys.pub}\nAllowedIPs = 10.66.0.2/32\n`,
    )
    chmodSync(serverConf, 0o600)
    road.awgServer = new Child('ip', ['netns', 'exec', server, tunnelBin, 'up', serverConf, '--name', `${tag}-srv0`], {
      PATH: process.env.PATH,
    })
    await road.awgServer.waitLine(/Startup complete/)

    const args = ['--otp', '4321', '--subscription', subscription, '--endpoint', '10.77.0.1:51820',
      '--server-public-key', serverKeys.pub, '--client-private-key', clientKeys.priv, '--address-prefix', '10.66.0.',
      '--address-bits', '24', '--allowed-ips', '0.0.0.0/0', ...backendArgs]
    road.backend = road.clientChild(backendBin, ['--listen', '127.0.0.1:0', ...args], { PATH: process.env.PATH })
    const line = await road.backend.waitLine(/^dev-backend: listening on /)
    road.backend.baseURL = line.replace('dev-backend: listening on ', '').trim()
    return road
  } catch (e) {
    await road.stop()
    throw e
  }
}
