// The page's HTTP transport in a real browser: bound calls over POST /api/call
// with the token from the page address, the token kept when the address no
// longer carries it, and events over the server-sent event stream.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser } from '../lib/browser.mjs'
import { serveDist } from '../lib/staticServer.mjs'

const TOKEN = 'a1b2c3d4e5f60718293a4b5c6d7e8f90'
const calls = []
let installing = false
let browser
let server

before(async () => {
  server = await serveDist({
    token: TOKEN,
    answer(method, args) {
      calls.push({ method, args })
      if (method === 'StartInstallIfNeeded') return installing
      if (method === 'GetAppVersion') return '1.0.0.7'
      if (method === 'GenerateHWID') throw new Error('API client is not initialized')
      if (method === 'GetFAQConfig') return { main_description: 'Ответы на вопросы.', topics: [] }
      if (method === 'IsChangeServerEnabled') return false
      return null
    },
  })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

describe('bridge over loopback HTTP', () => {
  it('calls with the token, keeps it across addresses and receives events', async () => {
    const page = await browser.context.newPage()
    await page.goto(`${server.url}?token=${TOKEN}#/help`)
    await page.getByText('Ответы на вопросы.').waitFor()
    // The token left the address bar at once; the route stayed.
    assert.equal(new URL(page.url()).search, '')
    assert.equal(new URL(page.url()).hash, '#/help')
    await page.waitForFunction(() => document.querySelector('[data-test=version]')?.textContent === 'v: 1.0.0.7')
    assert.ok(calls.some((c) => c.method === 'GetFAQConfig'))

    // Same tab, an address without the token: it comes from sessionStorage.
    await page.goto(`${server.url}#/help`)
    await page.getByText('Ответы на вопросы.').waitFor()
    const apiRequests = server.requests.filter((r) => r.path === '/api/call')
    assert.ok(apiRequests.length > 0)
    assert.ok(apiRequests.every((r) => r.token === TOKEN))

    // Events: the progress tracker follows "update_progress" from the stream.
    await page.waitForFunction(() => true)
    const stream = () => server.requests.filter((r) => r.path === '/api/events')
    for (let i = 0; i < 50 && stream().length < 2; i++) await page.waitForTimeout(100)
    assert.equal(stream().at(-1)?.token, TOKEN)
    server.emit('update_progress', 'extract', 37)
    await page.locator('[data-test=install-overlay]').waitFor()
    assert.equal((await page.locator('[data-test=stage]').textContent()).trim(), 'Распаковываем Таврио')
    assert.equal((await page.locator('[data-test=percent]').textContent()).trim(), 'Загружено: 37%')
    await page.close()
  })

  it('shows nothing from the core without the token', async () => {
    const page = await browser.context.newPage()
    const before = calls.length
    await page.goto(`${server.url}#/help`)
    await page.locator('[data-test=help]').waitFor()
    await page.waitForTimeout(500)
    assert.equal(calls.length, before, 'a call without the token reached the core')
    assert.equal(await page.locator('[data-test=version]').textContent(), 'v: ')
    await page.close()
  })
})
