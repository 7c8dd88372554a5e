// One small page object per screen: how a person finds and uses each part.
import assert from 'node:assert/strict'

class Screen {
  constructor(page) {
    this.page = page
  }
  button(name) {
    return this.page.getByRole('button', { name, exact: true })
  }
  async expectPath(path) {
    await this.page.waitForFunction((p) => location.hash === '#' + p, path, { timeout: 5000 })
  }
  async expectText(text) {
    await this.page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout: 5000 })
  }
}

export class TitleBar extends Screen {
  versionLine() {
    return this.page.locator('[data-test=version]')
  }
}

export class OnboardingScreen extends Screen {
  async next() {
    await this.button('Уже готов смотреть').click()
  }
  async toLogin() {
    await this.button('Авторизоваться').click()
  }
}

export class LoginScreen extends Screen {
  email() {
    return this.page.getByPlaceholder('Электронная почта')
  }
  code() {
    return this.page.getByPlaceholder('Код')
  }
  primary() {
    return this.page.locator('[data-test=primary]')
  }
  resend() {
    return this.page.locator('[data-test=resend]')
  }
  async sendCodeTo(address) {
    await this.email().fill(address)
    await this.primary().click()
    await this.code().waitFor()
  }
  async enterCode(code) {
    await this.code().fill(code)
    await this.primary().click()
  }
}

export class DashboardScreen extends Screen {
  toggle() {
    return this.page.locator('[data-test=toggle]')
  }
  toggleText() {
    return this.page.locator('[data-test=toggle-text]')
  }
  choice(label) {
    return this.page.locator('[data-test=choice]', { hasText: label })
  }
  remaining() {
    return this.page.locator('[data-test=remaining]')
  }
  async waitState(state) {
    await this.page.waitForSelector(`[data-test=toggle][data-state=${state}]`, { timeout: 6000 })
  }
  /** Waits until the stored user is shown (an active subscription's remaining time). */
  async waitSignedIn() {
    await this.page.locator('[data-test=remaining]', { hasText: 'Осталось' }).waitFor({ timeout: 6000 })
  }
}

export class ProfileScreen extends Screen {
  status() {
    return this.page.locator('[data-test=status]')
  }
  async openSettings() {
    await this.page.getByRole('link', { name: 'Настройки' }).click()
  }
  async logout() {
    await this.button('Выйти из аккаунта').click()
  }
}

export class SettingsScreen extends Screen {
  switchFor(title) {
    return this.page.getByRole('switch', { name: title })
  }
  option(label) {
    return this.button(label)
  }
}

export class HelpScreen extends Screen {
  question(title) {
    return this.page.getByRole('button', { name: title })
  }
  async openServerChange() {
    await this.page.locator('[data-test=open-change]').click()
    await this.page.getByRole('dialog').waitFor()
  }
}

export class SupportScreen extends Screen {
  async openPopup() {
    await this.button('Открыть чат с поддержкой').click()
    await this.page.getByRole('dialog').waitFor()
  }
}

/**
 * A newcomer's sign-in: onboarding, the e-mail, the one-time code that
 * `output` (a child printing "otp: EMAIL CODE") shows, up to the dashboard.
 */
export async function signIn(page, email, output) {
  const onboarding = new OnboardingScreen(page)
  await onboarding.next()
  await onboarding.toLogin()
  const login = new LoginScreen(page)
  await login.sendCodeTo(email)
  const line = await output.waitLine(new RegExp(`^otp: ${email.replaceAll('.', '\\.')} \\d+`))
  await login.enterCode(line.split(' ').at(-1))
  const dashboard = new DashboardScreen(page)
  await dashboard.expectPath('/dashboard')
  return dashboard
}

export async function textOf(locator) {
  const t = await locator.textContent()
  assert.ok(t !== null)
  return t.trim()
}

/**
 * The browser clipboard's text once something was put there (a copy ends
 * after the page's calls to the core), or '' when nothing came within 5 s.
 */
export async function clipboardText(page) {
  const read = () => page.evaluate(() => navigator.clipboard.readText())
  let text = await read()
  for (let i = 0; i < 100 && text === ''; i++) {
    await page.waitForTimeout(50)
    text = await read()
  }
  return text
}
