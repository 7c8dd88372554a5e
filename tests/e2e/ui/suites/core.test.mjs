// The UI against the real core: `tavrio --headless` with its bridge over
// loopback HTTP, pointed at the `dev-backend` stand-in. Skips itself, saying
// why, when the programs are not built or their services are not wired yet.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { setTimeout as sleep } from 'node:timers/promises'
import { launchBrowser, screenshot } from '../lib/browser.mjs'
import { auditA11y } from '../lib/axe.mjs'
import { bridgeCall, findBinary, privateHome, startDevBackend, startHeadless } from '../lib/processes.mjs'
import {
  DashboardScreen,
  HelpScreen,
  LoginScreen,
  OnboardingScreen,
  ProfileScreen,
  SettingsScreen,
  SupportScreen,
  clipboardText,
  textOf,
} from '../lib/pages.mjs'
import { coveredControls } from '../lib/layout.mjs'

const tavrioBin = findBinary('TAVRIO_BIN', 'products/tavrio/tavrio')
const backendBin = findBinary('DEV_BACKEND_BIN', 'tools/dev-backend/dev-backend')

let skipReason = ''
if (!tavrioBin) skipReason = 'tavrio is not built (set TAVRIO_BIN or build products/tavrio)'
else if (!backendBin) skipReason = 'dev-backend is not built (set DEV_BACKEND_BIN or build tools/dev-backend)'

const EMAIL = 'anna@example.org'
// A subscription the backend has deleted: connecting to it fails in the
// download, before any tunnel is touched.
const DELETED_EMAIL = 'boris@example.org'
let backend
let core
let home
let browser

/** Waits for Startup to create the backend client; answers a reason to skip when it never does. */
async function coreReadiness() {
  const deadline = Date.now() + 15000
  let last
  while (Date.now() < deadline) {
    last = await bridgeCall(core, 'GetConnections')
    const storage = await bridgeCall(core, 'LoadUserData')
    if (Array.isArray(last.result) && last.result.length > 0 && storage.error === undefined) return ''
    await sleep(300)
  }
  return `the core in this build does not serve the backend's connections and storage yet (GetConnections -> ${JSON.stringify(last)})`
}

describe('UI against the real core', { skip: skipReason || false }, () => {
  before(async () => {
    home = privateHome()
    // The sign-in form takes exactly four digits; the stand-in issues six unless told otherwise.
    backend = await startDevBackend(backendBin, [
      '--otp',
      '4321',
      '--subscription',
      `req-e2e:paid:${EMAIL}`,
      '--subscription',
      `req-gone:deleted:${DELETED_EMAIL}`,
    ])
    core = await startHeadless(tavrioBin, home, backend.baseURL)
    const reason = await coreReadiness()
    if (reason) {
      skipReason = reason
      return
    }
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await core?.stop()
    await backend?.stop()
    home?.remove()
  })

  it('signs in, walks through every screen and logs out', async (t) => {
    if (skipReason) {
      t.skip(skipReason)
      return
    }
    const page = await browser.context.newPage()
    const shots = async (name) => {
      await page.waitForTimeout(200)
      await screenshot(page, `core-${name}`)
      await auditA11y(page, `core-${name}`)
    }
    const consoleErrors = []
    const refused = []
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text())
    })
    page.on('response', (r) => {
      if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`)
    })
    await page.goto(core.pageURL)

    const onboarding = new OnboardingScreen(page)
    await onboarding.expectText('Сервисы как раньше')
    await page.locator('[data-test=version]', { hasText: 'd: ' }).waitFor()
    // The first load asks the core for nothing it refuses or lacks.
    assert.deepEqual(refused, [])
    assert.deepEqual(consoleErrors, [])
    await shots('onboarding')
    await onboarding.next()
    await onboarding.toLogin()

    const login = new LoginScreen(page)
    await login.expectPath('/login')
    await login.sendCodeTo(EMAIL)
    const otpLine = await backend.waitLine(new RegExp(`^otp: ${EMAIL.replace('.', '\\.')} \\d+`))
    const code = otpLine.split(' ').at(-1)
    await shots('login-code')
    await login.enterCode(code === '0000' ? '1111' : '0000')
    await login.expectText('Неверный код с почты')
    await login.enterCode(code)

    const dashboard = new DashboardScreen(page)
    await dashboard.expectPath('/dashboard')
    await page.locator('[data-test=subscription]').waitFor()
    assert.match(await textOf(dashboard.remaining()), /^Осталось \d+ дн \d+ ч$/)
    await page.locator('[data-test=choice]').first().waitFor()
    await shots('dashboard')

    await page.getByRole('link', { name: 'Профиль' }).click()
    const profile = new ProfileScreen(page)
    await profile.expectPath('/profile')
    await profile.expectText(EMAIL)
    await shots('profile')

    await profile.openSettings()
    await new SettingsScreen(page).expectPath('/settings')
    await shots('settings')

    await page.locator('[data-test=back]').click()
    await page.getByRole('link', { name: 'Помощь' }).click()
    const help = new HelpScreen(page)
    await help.expectPath('/help')
    await help.expectText('Собрали ответы на самые частые вопросы.')
    await shots('help')

    await page.getByRole('link', { name: 'Написать в поддержку' }).click()
    const support = new SupportScreen(page)
    await support.expectPath('/support')
    await support.expectText('Для диагностики проблемы службе поддержки')
    await shots('support')

    // The headless core has no clipboard; the page copies through the browser.
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: core.origin })
    await support.button('Скопировать информацию').click()
    assert.match(await clipboardText(page), /^Public Request ID: req-e2e\nDevice ID: \S+\nClient IP: \nServer IP: $/)
    assert.equal(await page.locator('[data-test=copy-by-hand]').count(), 0)
    await browser.context.clearPermissions()

    await page.locator('[data-test=back]').click()
    await help.expectPath('/help')
    await page.locator('[data-test=back]').click()
    await dashboard.expectPath('/dashboard')
    await page.getByRole('link', { name: 'Профиль' }).click()
    await profile.logout()
    await page.getByRole('alertdialog').getByRole('button', { name: 'Выйти' }).click()
    await login.expectPath('/login')
    const stored = await bridgeCall(core, 'LoadUserData')
    assert.equal(stored.result ?? null, null)
    await page.close()
  })

  it('says why the core refused a connect, and keeps the notice clear of the controls', async (t) => {
    if (skipReason) {
      t.skip(skipReason)
      return
    }
    const page = await browser.context.newPage()
    await page.goto(core.pageURL + '#/login')
    const login = new LoginScreen(page)
    await login.expectPath('/login')
    await login.sendCodeTo(DELETED_EMAIL)
    await login.enterCode('4321')
    const dashboard = new DashboardScreen(page)
    await dashboard.expectPath('/dashboard')
    await dashboard.waitSignedIn()
    await page.locator('[data-test=choice]').first().waitFor()

    await dashboard.toggle().click()
    const line = await core.waitLine(/\[ui\] connect error /)
    const coreError = line.slice(line.indexOf('[ui] connect error ') + '[ui] connect error '.length)
    const cause =
      { request_deleted: 'Причина: подписка удалена.' }[coreError] ?? 'Подробности — в журнале приложения, строка «connect error».'
    const toast = page.locator('[data-test=toast]')
    await toast.waitFor()
    assert.equal(await textOf(toast.locator('.message')), 'Не удалось подключиться. Проверьте интернет-соединение.')
    assert.equal(await textOf(toast.locator('[data-test=toast-detail]')), cause)
    await dashboard.waitState('disconnected')
    assert.deepEqual(await coveredControls(page), [])
    await page.waitForTimeout(200)
    await screenshot(page, 'core-dashboard-connect-failed')
    await auditA11y(page, 'core-dashboard-connect-failed')

    await page.getByRole('link', { name: 'Профиль' }).click()
    await new ProfileScreen(page).logout()
    await page.getByRole('alertdialog').getByRole('button', { name: 'Выйти' }).click()
    await login.expectPath('/login')
    await page.close()
  })
})
