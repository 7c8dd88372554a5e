// The connect switch for real: `tavrio --headless`, `dev-backend` and the
// browser run inside a client network namespace whose veth reaches a server
// namespace running `awg-tunnel` as the AWG server; the dashboard's switch
// brings the tunnel up (a ping crosses it) and down (nothing left).
// Needs root (namespaces, CAP_NET_ADMIN); skips itself otherwise.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { findBinary, privateHome, programEnv } from '../lib/processes.mjs'
import { expectTunnelUp, startAwgRoad, until } from '../lib/awgRoad.mjs'

const tavrioBin = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
const backendBin = findBinary('DEV_BACKEND_BIN', 'tools/dev-backend/dev-backend')
const tunnelBin = findBinary('AWG_TUNNEL_BIN', 'tools/awg-tunnel/awg-tunnel')

let skipReason = ''
if (process.getuid?.() !== 0) skipReason = 'needs root for network namespaces'
else if (!tavrioBin || !backendBin || !tunnelBin) skipReason = 'tavrio, dev-backend or awg-tunnel is not built'

const EMAIL = 'road@example.org'

describe('connect switch with a real AWG server', { skip: skipReason || false }, () => {
  let home, road, core, browser

  before(async () => {
    home = privateHome()
    road = await startAwgRoad({ tunnelBin, backendBin, tag: 'tvf', subscription: `req-road:paid:${EMAIL}` })

    core = road.clientChild(tavrioBin, ['--headless', '--listen', '127.0.0.1:0'], programEnv(home, road.backend.baseURL))
    core.pageURL = (await core.waitLine(/^bridge: http:\/\/127\.0\.0\.1:\d+\/\?token=/)).replace('bridge: ', '').trim()

    // The browser joins them in the client namespace (its loopback).
    const wrapper = join(road.work, 'chromium-in-netns')
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${road.client} ${process.env.CHROMIUM_PATH || '/usr/bin/chromium'} "$@"\n`)
    chmodSync(wrapper, 0o755)
    process.env.CHROMIUM_PATH = wrapper
    const { launchBrowser } = await import('../lib/browser.mjs')
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await core?.stop()
    await road?.stop()
    home?.remove()
  })

  it('brings the tunnel up and down', async () => {
    const { signIn } = await import('../lib/pages.mjs')
    const { screenshot } = await import('../lib/browser.mjs')
    const page = await browser.context.newPage()
    await page.goto(core.pageURL)
    const dashboard = await signIn(page, EMAIL, road.backend)
    await page.locator('[data-test=choice]').first().waitFor()
    await dashboard.waitState('disconnected')

    await dashboard.toggle().click()
    await page.waitForSelector('[data-test=toggle][data-state=connected]', { timeout: 30000 })
    await screenshot(page, 'connect-connected')
    await expectTunnelUp(road)

    await dashboard.toggle().click()
    await page.waitForSelector('[data-test=toggle][data-state=disconnected]', { timeout: 30000 })
    await until('the interface is gone', () => road.inClient('ip', 'link', 'show', 'tavrio-tunnel').status !== 0)
    assert.doesNotMatch(road.inClient('ip', 'route', 'show').stdout.toString(), /tavrio-tunnel/)
    await screenshot(page, 'connect-disconnected')
  })
})
