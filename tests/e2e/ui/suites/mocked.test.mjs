// The built UI in headless Chromium, with the desktop host played by an
// in-page mock of the WebKit message channel.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, screenshot } from '../lib/browser.mjs'
import { auditA11y } from '../lib/axe.mjs'
import { serveDist } from '../lib/staticServer.mjs'
import { emit, mockCalls, mockWindowOps, openMocked } from '../lib/mockHost.mjs'
import { coveredControls, lineCounts, linesPerHardLine } from '../lib/layout.mjs'
import {
  DashboardScreen,
  HelpScreen,
  LoginScreen,
  OnboardingScreen,
  ProfileScreen,
  SettingsScreen,
  SupportScreen,
  TitleBar,
  clipboardText,
  textOf,
} from '../lib/pages.mjs'

let browser
let server

before(async () => {
  server = await serveDist()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

/** Screenshot plus accessibility audit of what is on screen now. */
async function capture(page, name) {
  await page.waitForTimeout(150)
  await screenshot(page, name)
  await auditA11y(page, name)
}

describe('signing in', () => {
  it('goes from onboarding through e-mail and code to the dashboard', async () => {
    const { page, errors, consoleErrors, requests } = await openMocked(browser, server.url)
    const onboarding = new OnboardingScreen(page)
    await onboarding.expectText('Сервисы как раньше')
    // The first load asks for nothing that is not there.
    assert.deepEqual(consoleErrors, [])
    assert.deepEqual(requests.filter((u) => u.endsWith('/favicon.ico')), [])
    assert.match(await textOf(new TitleBar(page).versionLine()), /^v: 1\.0\.0\.7 d: 7a21$/)
    await capture(page, '01-onboarding-1')
    await onboarding.next()
    await onboarding.expectText('48 часов бесплатно')
    await capture(page, '02-onboarding-2')
    await onboarding.toLogin()

    const login = new LoginScreen(page)
    await login.expectPath('/login')
    await login.email().fill('anna@example')
    await login.expectText('Пожалуйста, введите правильный e-mail')
    assert.equal(await login.primary().isDisabled(), true)
    await capture(page, '03-login-email')
    await login.sendCodeTo('anna@example.org')
    assert.deepEqual(await mockCalls(page, 'GetOTPCode'), [['anna@example.org', 'mobile_request', '']])
    assert.match(await textOf(login.resend()), /^Отправить код повторно через 3[78] секунд$/)
    assert.equal(await login.resend().isDisabled(), true)

    await login.code().pressSequentially('12a3')
    assert.equal(await login.code().inputValue(), '123')
    await login.expectText('Код слишком короткий. Длина кода минимум 4 символа')
    await capture(page, '04-login-code')
    await login.enterCode('9999')
    await login.expectText('Неверный код с почты')
    assert.deepEqual(await coveredControls(page), [])
    await capture(page, '05-login-wrong-code')
    await login.enterCode('1234')

    const dashboard = new DashboardScreen(page)
    await dashboard.expectPath('/dashboard')
    await dashboard.waitState('disconnected')
    assert.match(await textOf(dashboard.remaining()), /^Осталось 12 дн [45] ч$/)
    assert.deepEqual(errors, [])
    await page.close()
  })
})

describe('dashboard', () => {
  it('connects and disconnects from the keyboard and announces the state', async () => {
    const { page } = await openMocked(browser, server.url, { signedIn: true }, '#/dashboard')
    const dashboard = new DashboardScreen(page)
    await dashboard.waitState('disconnected')
    assert.equal(await textOf(dashboard.toggleText()), 'ПОДКЛЮЧИТЬСЯ')
    assert.equal(await dashboard.choice('Стандарт').getAttribute('aria-pressed'), 'true')
    await capture(page, '06-dashboard-disconnected')

    await dashboard.toggle().focus()
    await page.keyboard.press('Enter')
    await dashboard.waitState('connected')
    assert.equal(await textOf(dashboard.toggleText()), 'ПОДКЛЮЧЕНО')
    assert.equal(await textOf(page.locator('[data-test=toggle-live]')), 'ПОДКЛЮЧЕНО')
    assert.deepEqual(await mockCalls(page, 'ConnectAWG'), [['req-e2e', 'standard', '']])
    await capture(page, '07-dashboard-connected')

    // Switching the connection while connected disconnects without reconnecting.
    await dashboard.choice('Турбо').click()
    await dashboard.waitState('disconnected')
    assert.equal(await dashboard.choice('Турбо').getAttribute('aria-pressed'), 'true')
    assert.equal((await mockCalls(page, 'ConnectAWG')).length, 1)
    await page.close()
  })

  it('follows the tunnel found by the poll, holds during a refresh and blocks on the server event', async () => {
    const { page } = await openMocked(browser, server.url, { signedIn: true, status: 'connected' }, '#/dashboard')
    const dashboard = new DashboardScreen(page)
    await dashboard.waitState('connected')
    await emit(page, 'awg_config_refreshed')
    await page.evaluate(() => (window.__mock.state.status = 'disconnected'))
    await page.waitForTimeout(2500)
    assert.equal(await dashboard.toggle().getAttribute('data-state'), 'connected')
    await dashboard.waitState('disconnected')

    await page.evaluate(() => (window.__mock.state.request.simplified_status = 'blocked'))
    await emit(page, 'awg_blocked')
    await dashboard.waitState('blocked')
    assert.equal(await textOf(dashboard.toggleText()), '')
    assert.equal(await dashboard.toggle().isDisabled(), true)
    await capture(page, '08-dashboard-blocked')
    await page.close()
  })

  it('shows an expired subscription with the tariffs button', async () => {
    const past = new Date(Date.now() - 3600_000).toISOString()
    const { page } = await openMocked(browser, server.url, { signedIn: true, request: { paid_until: past } }, '#/dashboard')
    const dashboard = new DashboardScreen(page)
    await dashboard.waitState('blocked')
    assert.equal(await textOf(dashboard.remaining()), 'Подписка кончилась')
    await dashboard.button('Посмотреть тарифы').click()
    assert.deepEqual(await mockWindowOps(page), [{ op: 'openURL', arg: 'https://pay.example.org/tavrio' }])
    await page.close()
  })
})

describe('secondary screens', () => {
  it('profile, settings with rollback, and logout', async () => {
    const { page } = await openMocked(browser, server.url, { signedIn: true }, '#/dashboard')
    const dashboard = new DashboardScreen(page)
    await dashboard.waitState('disconnected')
    await page.getByRole('link', { name: 'Профиль' }).click()

    const profile = new ProfileScreen(page)
    await profile.expectPath('/profile')
    assert.equal(await textOf(profile.status()), 'Premium')
    await profile.expectText('Ваш Premium активен')
    await capture(page, '09-profile')

    await profile.openSettings()
    const settings = new SettingsScreen(page)
    await settings.expectPath('/settings')
    const sw = settings.switchFor('Российские сайты напрямую')
    await sw.waitFor()
    await capture(page, '10-settings')
    await sw.click()
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.method === 'UpdateSetting'))
    await page.waitForTimeout(100)
    assert.equal(await sw.getAttribute('aria-checked'), 'false')
    await settings.option('VLESS').click()
    await page.waitForTimeout(100)
    assert.equal(await settings.option('VLESS').getAttribute('aria-pressed'), 'true')

    await page.locator('[data-test=back]').click()
    await profile.expectPath('/profile')
    await profile.logout()
    const dialog = page.getByRole('alertdialog')
    await dialog.waitFor()
    await profile.expectText('Уверены, что хотите выйти из аккаунта?')
    await capture(page, '11-logout-confirmation')
    await dialog.getByRole('button', { name: 'Выйти' }).click()
    await new LoginScreen(page).expectPath('/login')
    assert.equal((await mockCalls(page, 'ClearUserData')).length, 1)
    await page.close()
  })

  it('help with FAQ links and the server-change error view, then support', async () => {
    const { page } = await openMocked(browser, server.url, { signedIn: true }, '#/help')
    const help = new HelpScreen(page)
    await help.expectText('Собрали ответы на самые частые вопросы.')
    const q = help.question('Почему медленно работает?')
    await q.click()
    assert.equal(await q.getAttribute('aria-expanded'), 'true')
    await page.getByRole('link', { name: 'инструкции' }).click()
    await page.getByRole('link', { name: 'https://help.example.org/faq', exact: true }).click()
    assert.deepEqual(await mockWindowOps(page), [
      { op: 'openURL', arg: 'https://help.example.org/speed' },
      { op: 'openURL', arg: 'https://help.example.org/faq' },
    ])
    await capture(page, '12-help')

    await help.openServerChange()
    await help.expectText('Менять сервер можно раз в день — перед этим мы отключим VPN.')
    await capture(page, '13-server-change')
    await page.locator('[data-test=do-change]').click()
    await help.expectText('Активный ключ не найден.')
    assert.deepEqual(await mockCalls(page, 'ChangeServer'), [['req-e2e', 'standard', 'NL']])
    await capture(page, '14-server-change-error')
    await page.locator('[data-test=popup-back]').click()
    await help.expectText('Смена сервера')
    await page.keyboard.press('Escape')
    await page.getByRole('dialog').waitFor({ state: 'detached' })

    await page.getByRole('link', { name: 'Написать в поддержку' }).click()
    const support = new SupportScreen(page)
    await support.expectPath('/support')
    await capture(page, '15-support')
    await support.button('Скопировать информацию').click()
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.method === 'SetClipboardText'))
    await support.openPopup()
    await support.button('Написать на почту').click()
    await support.expectText('Почта скопирована в буфер обмена')
    await capture(page, '16-support-popup')
    await support.button('Открыть чат поддержки').click()
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    const ops = await mockWindowOps(page)
    assert.deepEqual(ops.at(-1), {
      op: 'openURL',
      arg: 'https://chat.example.org/tavrio?email=anna%40example.org&deviceId=f3c9a1d2e4b57a21&clientIp=10.8.0.2&serverIp=198.51.100.7',
    })
    await page.close()
  })
})

describe('install and update overlays', () => {
  it('shows the install overlay and follows the progress events', async () => {
    const { page } = await openMocked(browser, server.url, { install: true })
    const overlay = page.locator('[data-test=install-overlay]')
    await overlay.waitFor()
    assert.equal(await textOf(page.locator('[data-test=stage]')), 'Скачиваем Таврио')
    assert.equal((await mockCalls(page, 'LoadUserData')).length, 0)
    await emit(page, 'update_progress', 'extract', 150)
    await page.locator('[data-test=spinner]').waitFor()
    assert.equal(await textOf(page.locator('[data-test=stage]')), 'Распаковываем Таврио')
    assert.equal(await textOf(page.locator('[data-test=percent]')), 'Загружено: 100%')
    await emit(page, 'update_progress', 'copy', 64)
    await page.locator('[data-test=bar]').waitFor()
    await capture(page, '17-install-progress')
    await emit(page, 'install_error', 'copy failed')
    await page.getByText('Ошибка установки').waitFor()
    await capture(page, '18-install-error')
    await page.getByRole('button', { name: 'Повторить' }).click()
    await page.waitForFunction(() => window.__mock.calls.filter((c) => c.method === 'StartInstallIfNeeded').length === 2)
    await page.close()
  })

  it('shows the forced update card that only updates', async () => {
    const { page } = await openMocked(browser, server.url, { signedIn: true, requiredUpdate: true }, '#/dashboard')
    const card = page.locator('[data-test=required-update]')
    await card.waitFor()
    await page.getByText('Требуется обновить версию приложения').waitFor()
    await capture(page, '19-required-update')
    await page.keyboard.press('Escape')
    await page.mouse.click(10, 10)
    assert.equal(await card.isVisible(), true)
    await page.getByRole('button', { name: 'Обновить' }).click()
    await page.locator('[data-test=install-overlay]').waitFor()
    assert.equal((await mockCalls(page, 'ApplyRequiredUpdate')).length, 1)
    await page.close()
  })

  it('offers an optional update once and not again on the next start', async () => {
    const { page } = await openMocked(browser, server.url, { signedIn: true, update: '2.0.1' }, '#/dashboard')
    const card = page.locator('[data-test=blocking-card]')
    await card.waitFor()
    await page.getByText('Доступна новая версия приложения. Нажмите, чтобы загрузить.').waitFor()
    await capture(page, '20-optional-update')
    await page.getByRole('button', { name: 'Позже' }).click()
    await card.waitFor({ state: 'detached' })
    await page.reload()
    await new DashboardScreen(page).waitState('disconnected')
    await page.waitForTimeout(300)
    assert.equal(await card.count(), 0)
    await page.close()
  })
})

describe('what a user sees at 460 × 720', () => {
  const russianWord = (n) => ({ one: 'секунду', few: 'секунды', many: 'секунд' })[new Intl.PluralRules('ru').select(n)]

  // Playwright's clock belongs to a whole browser context, so tests that move
  // time get a browser of their own.
  let timeBrowser
  before(async () => {
    timeBrowser = await launchBrowser()
  })
  after(async () => {
    await timeBrowser?.close()
  })

  it('counts the resend down with the right word for every number, on one line', async () => {
    const { page } = await openMocked(timeBrowser, server.url, {}, '#/login', { clock: true })
    const login = new LoginScreen(page)
    await login.sendCodeTo('anna@example.org')
    // Time stands still between the steps. The page's clock runs on while
    // the target is computed; on a loaded machine it can pass a close
    // target first, which Playwright refuses: aim again, further ahead.
    for (let margin = 50; ; margin *= 4) {
      try {
        await page.clock.pauseAt(await page.evaluate((m) => Date.now() + m, margin))
        break
      } catch (e) {
        if (margin > 5000 || !/fast-forward to the past/.test(String(e))) throw e
      }
    }
    const seen = new Map()
    for (let i = 0; i < 40; i++) {
      const text = await textOf(login.resend())
      if (text === 'Отправить код повторно') break
      const m = /^Отправить код повторно через (\d+) (\S+)$/.exec(text)
      assert.ok(m, text)
      const n = Number(m[1])
      assert.equal(m[2], russianWord(n), text)
      assert.deepEqual(await lineCounts(page, '[data-test=resend]'), [1], `"${text}" wraps`)
      seen.set(n, text)
      await page.clock.runFor(1000)
    }
    for (const [n, word] of [[1, 'секунду'], [2, 'секунды'], [5, 'секунд'], [11, 'секунд'], [21, 'секунду'], [22, 'секунды'], [25, 'секунд']]) {
      assert.equal(seen.get(n), `Отправить код повторно через ${n} ${word}`)
    }
    assert.equal(await login.resend().isDisabled(), false)

    // A resend starts over; 17 s later the button reads the "секунду" form.
    await login.resend().click()
    await page.clock.runFor(17_500)
    assert.equal(await textOf(login.resend()), 'Отправить код повторно через 21 секунду')
    await page.clock.resume() // the audit runs on the page's own timers
    await capture(page, '21-login-countdown')
    await page.close()
  })

  const failures = [
    { error: 'key_limit_exceeded', cause: 'Причина: на подписке достигнут лимит устройств.' },
    {
      error: 'administrator privileges required to start tunnel',
      cause: 'Причина: приложению нужны права администратора (право настраивать сеть, CAP_NET_ADMIN).',
    },
    {
      error: 'failed to execute request: Get "https://api.example.org/client-api/v1/download-awg-key": Could not connect to server',
      cause: 'Причина: сервер недоступен.',
    },
    { error: 'API Error [request_not_found]: Подписка не найдена', cause: 'Ответ сервера: Подписка не найдена.' },
    { error: 'tunnel managers are not initialized', cause: 'Подробности — в журнале приложения, строка «connect error».' },
  ]
  for (const [i, { error, cause }] of failures.entries()) {
    it(`shows why a connect failed (${error.slice(0, 40)}) until the notice is closed`, async () => {
      const { page } = await openMocked(timeBrowser, server.url, { signedIn: true, connectError: error }, '#/dashboard', {
        clock: true,
      })
      const dashboard = new DashboardScreen(page)
      await dashboard.waitSignedIn()
      await dashboard.toggle().click()
      const toast = page.locator('[data-test=toast]')
      await toast.waitFor()
      assert.equal(await textOf(toast.locator('.message')), 'Не удалось подключиться. Проверьте интернет-соединение.')
      assert.equal(await textOf(toast.locator('[data-test=toast-detail]')), cause)
      const logged = (await mockCalls(page, 'LogUI')).map((a) => a[0])
      assert.ok(logged.includes('connect error ' + error), JSON.stringify(logged))

      // Long past the usual 4.5 s, the toggle follows the core and the notice stays.
      await page.clock.runFor(10_000)
      await dashboard.waitState('disconnected')
      assert.equal(await toast.isVisible(), true)
      assert.deepEqual(await coveredControls(page), [])
      if (i === 0) await capture(page, '22-dashboard-connect-failed')
      await toast.getByRole('button', { name: 'Закрыть уведомление' }).click()
      await toast.waitFor({ state: 'detached' })
      await page.close()
    })
  }

  it('never shows "connected" while the core reports the tunnel down', async () => {
    const { page } = await openMocked(browser, server.url, { signedIn: true }, '#/dashboard')
    const dashboard = new DashboardScreen(page)
    await dashboard.waitSignedIn()
    await dashboard.toggle().click()
    await dashboard.waitState('connected')
    // The tunnel fails behind the page's back.
    await page.evaluate(() => (window.__mock.state.status = 'error'))
    await dashboard.waitState('error')
    assert.equal(await textOf(dashboard.toggleText()), 'ПОДКЛЮЧИТЬСЯ')
    await page.close()
  })

  it('keeps a lasting notice clear of the controls on the support screen, and copies by hand when nothing else can', async () => {
    const { page } = await openMocked(
      browser,
      server.url,
      { signedIn: true, connectError: 'request_deleted', noCoreClipboard: true, noBrowserClipboard: true },
      '#/dashboard',
    )
    const dashboard = new DashboardScreen(page)
    await dashboard.waitSignedIn()
    await dashboard.toggle().click()
    await page.locator('[data-test=toast-detail]', { hasText: 'Причина: подписка удалена.' }).waitFor()
    await page.getByRole('link', { name: 'Помощь' }).click()
    await page.getByRole('link', { name: 'Написать в поддержку' }).click()
    const support = new SupportScreen(page)
    await support.expectPath('/support')
    assert.equal(await page.locator('[data-test=toast]').isVisible(), true)
    assert.deepEqual(await coveredControls(page), [])

    // The Part's line breaks are the only ones at this width; the buttons
    // show their icon beside the label.
    assert.deepEqual(await linesPerHardLine(page, '[data-test=support-text]'), [
      [1, 1, 1],
      [1, 1],
    ])
    for (const name of ['Скопировать информацию', 'Открыть чат с поддержкой']) {
      const [icon, label] = await support.button(name).evaluate((b) => {
        const r = b.querySelector('svg').getBoundingClientRect()
        const range = document.createRange()
        range.selectNodeContents([...b.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()))
        const t = range.getBoundingClientRect()
        return [r, t].map((x) => ({ top: x.top, bottom: x.bottom, left: x.left, right: x.right }))
      })
      assert.ok(icon.right <= label.left && icon.top < label.bottom && label.top < icon.bottom, `${name}: icon beside the label`)
    }
    await page.locator('[data-test=toast]').getByRole('button', { name: 'Закрыть уведомление' }).click()

    await support.button('Скопировать информацию').click()
    const box = page.locator('[data-test=copy-by-hand] textarea')
    await box.waitFor()
    assert.equal(
      await box.inputValue(),
      'Public Request ID: req-e2e\nDevice ID: f3c9a1d2e4b57a21\nClient IP: 10.8.0.2\nServer IP: 198.51.100.7',
    )
    assert.equal(await box.evaluate((el) => document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === el.value.length), true)
    await support.expectText('Скопировать автоматически не получилось.')
    await capture(page, '23-support-copy-by-hand')

    await support.openPopup()
    await support.button('Написать на почту').click()
    await page.getByRole('dialog').locator('[data-test=copy-by-hand] textarea').waitFor()
    assert.equal(await page.getByRole('dialog').locator('textarea').inputValue(), 'support@example.org')
    await capture(page, '24-support-popup-copy-by-hand')
    await page.getByRole('dialog').getByRole('button', { name: 'Закрыть' }).click()
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    await page.close()
  })

  it('copies the support information through the browser when the core has no clipboard', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') })
    const { page } = await openMocked(browser, server.url, { signedIn: true, noCoreClipboard: true }, '#/support')
    const support = new SupportScreen(page)
    await support.expectText('Для диагностики проблемы службе поддержки')
    await support.button('Скопировать информацию').click()
    assert.equal(await clipboardText(page), 'Public Request ID: req-e2e\nDevice ID: f3c9a1d2e4b57a21\nClient IP: 10.8.0.2\nServer IP: 198.51.100.7')
    assert.equal(await page.locator('[data-test=copy-by-hand]').count(), 0)
    await browser.context.clearPermissions()
    await page.close()
  })
})
