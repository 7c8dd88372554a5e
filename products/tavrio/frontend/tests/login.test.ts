import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import LoginPage from '@/pages/LoginPage.vue'
import { useNotificationsStore } from '@/stores/notifications'
import { useUserStore } from '@/stores/user'
import { fake } from './support/fakeBridge'
import { mountAt, requestRecord } from './support/helpers'

async function openLogin() {
  const { wrapper, router } = await mountAt(LoginPage, '/login')
  const primary = () => wrapper.get('[data-test=primary]')
  const resend = () => wrapper.get('[data-test=resend]')
  return { wrapper, router, primary, resend }
}

async function toCodeStep(w: Awaited<ReturnType<typeof openLogin>>) {
  await w.wrapper.get('[data-test=email]').setValue('anna@example.org')
  await w.primary().trigger('click')
  await flushPromises()
}

describe('sign-in, e-mail step', () => {
  it.each([
    ['anna@example', true],
    ['anna@example.org', false],
  ])('%s shows the error line: %s', async (email, error) => {
    const { wrapper, primary } = await openLogin()
    await wrapper.get('[data-test=email]').setValue(email)
    expect(wrapper.text().includes('Пожалуйста, введите правильный e-mail')).toBe(error)
    expect(primary().attributes('disabled') !== undefined).toBe(error)
    wrapper.unmount()
  })

  it('starts with the heading, a disabled button and the resend button hidden in place', async () => {
    const { wrapper, primary, resend } = await openLogin()
    expect(wrapper.text()).toContain('Введите ваш e-mail')
    expect(wrapper.text()).toContain('Мы отправим код для активации приложения')
    expect(wrapper.get('[data-test=email]').attributes('placeholder')).toBe('Электронная почта')
    expect(primary().text()).toBe('Продолжить')
    expect(primary().attributes('disabled')).toBeDefined()
    expect(resend().classes()).toContain('placeholder')
    expect(wrapper.text()).not.toContain('Пожалуйста, введите правильный e-mail')
    wrapper.unmount()
  })

  it('sends the code and moves to the code step', async () => {
    const w = await openLogin()
    let release!: () => void
    fake.answer('GetOTPCode', () => new Promise<void>((r) => (release = r)))
    await w.wrapper.get('[data-test=email]').setValue('anna@example.org')
    await w.primary().trigger('click')
    expect(w.primary().text()).toBe('Отправляем...')
    expect(w.primary().attributes('disabled')).toBeDefined()
    release()
    await flushPromises()
    expect(fake.callsOf('GetOTPCode')).toEqual([['anna@example.org', 'mobile_request', '']])
    expect(w.wrapper.text()).toContain('Введите код')
    expect(w.wrapper.text()).toContain('Отправили письмо с кодом на почту')
    expect(w.wrapper.get('strong').text()).toBe('anna@example.org')
    expect(w.wrapper.get('[data-test=code]').attributes('placeholder')).toBe('Код')
    w.wrapper.unmount()
  })

  it.each([
    ['a failed call', () => fake.fail('GetOTPCode', 'failed to execute request: timeout')],
    ['an answer with an error object', () => fake.answer('GetOTPCode', { data: '', error: { code: 'invalid_email' } })],
  ])('stays on the e-mail step after %s', async (_n, arrange) => {
    const w = await openLogin()
    arrange()
    await toCodeStep(w)
    expect(w.wrapper.find('[data-test=email]').exists()).toBe(true)
    const notes = useNotificationsStore().inline
    expect(notes.map((n) => [n.message, n.variant, n.duration])).toEqual([
      ['Произошла ошибка. Проверьте e-mail и интернет-соединение.', 'warning', 5000],
    ])
    w.wrapper.unmount()
  })

  it('goes back to onboarding from the e-mail step', async () => {
    const w = await openLogin()
    await w.wrapper.get('[data-test=back]').trigger('click')
    await flushPromises()
    expect(w.router.currentRoute.value.path).toBe('/')
    w.wrapper.unmount()
  })
})

describe('sign-in, code step', () => {
  it.each([
    ['12a3', '123', 'Код слишком короткий. Длина кода минимум 4 символа', true],
    ['12345', '12345', 'Код слишком длинный. Длина кода 4 символа', true],
    ['1234', '1234', '', false],
  ])('typing %j keeps %j', async (typed, kept, warning, disabled) => {
    const w = await openLogin()
    await toCodeStep(w)
    const input = w.wrapper.get('[data-test=code]')
    await input.setValue(typed)
    expect((input.element as HTMLInputElement).value).toBe(kept)
    expect(w.wrapper.find('[data-test=code-warning]').exists() ? w.wrapper.get('[data-test=code-warning]').text() : '').toBe(warning)
    expect(w.primary().attributes('disabled') !== undefined).toBe(disabled)
    w.wrapper.unmount()
  })

  it('counts 38 s down before a resend is allowed, and restarts on resend', async () => {
    vi.useFakeTimers()
    const w = await openLogin()
    await toCodeStep(w)
    expect(w.resend().text()).toBe('Отправить код повторно через 38 секунд')
    expect(w.resend().attributes('disabled')).toBeDefined()
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.resend().text()).toBe('Отправить код повторно через 37 секунд')
    await vi.advanceTimersByTimeAsync(37_000)
    expect(w.resend().text()).toBe('Отправить код повторно')
    expect(w.resend().attributes('disabled')).toBeUndefined()
    await w.resend().trigger('click')
    await flushPromises()
    expect(fake.callsOf('GetOTPCode')).toHaveLength(2)
    expect(w.resend().text()).toBe('Отправить код повторно через 38 секунд')
    expect(w.wrapper.find('[data-test=code]').exists()).toBe(true)
    w.wrapper.unmount()
    // Leaving the screen stops the countdown: no timer is left behind.
    expect(vi.getTimerCount()).toBe(0)
  })

  it('signs in with a good code and opens the dashboard', async () => {
    const w = await openLogin()
    await toCodeStep(w)
    fake.answer('CheckOTPCode', { data: { request: requestRecord() } })
    await w.wrapper.get('[data-test=code]').setValue('4321')
    await w.primary().trigger('click')
    await flushPromises()
    expect(fake.callsOf('CheckOTPCode')).toEqual([['anna@example.org', '4321']])
    expect(fake.callsOf('SaveUserData')).toHaveLength(1)
    expect(useUserStore().user?.email).toBe('anna@example.org')
    expect(w.router.currentRoute.value.path).toBe('/dashboard')
    w.wrapper.unmount()
  })

  it('keeps the code and the step on a wrong code', async () => {
    const w = await openLogin()
    await toCodeStep(w)
    let reject!: (e: Error) => void
    fake.answer('CheckOTPCode', () => new Promise((_r, rj) => (reject = rj)))
    await w.wrapper.get('[data-test=code]').setValue('4321')
    await w.primary().trigger('click')
    expect(w.primary().text()).toBe('Проверяем...')
    reject(new Error('API Error [invalid_otp]: '))
    await flushPromises()
    expect(useNotificationsStore().inline.map((n) => [n.message, n.duration])).toEqual([['Неверный код с почты', 5000]])
    expect((w.wrapper.get('[data-test=code]').element as HTMLInputElement).value).toBe('4321')
    expect(w.primary().text()).toBe('Продолжить')
    expect(w.router.currentRoute.value.path).toBe('/login')
    w.wrapper.unmount()
  })

  it('treats an answer carrying an error object as a wrong code', async () => {
    const w = await openLogin()
    await toCodeStep(w)
    fake.answer('CheckOTPCode', { data: null, error: { code: 'invalid_otp', localized_message: 'Неверный код' } })
    await w.wrapper.get('[data-test=code]').setValue('4321')
    await w.primary().trigger('click')
    await flushPromises()
    expect(useNotificationsStore().inline.map((n) => n.message)).toEqual(['Неверный код с почты'])
    expect(fake.callsOf('SaveUserData')).toEqual([])
    w.wrapper.unmount()
  })

  it('changes nothing on an answer without a request', async () => {
    const w = await openLogin()
    await toCodeStep(w)
    fake.answer('CheckOTPCode', { data: null })
    await w.wrapper.get('[data-test=code]').setValue('4321')
    await w.primary().trigger('click')
    await flushPromises()
    expect(fake.callsOf('SaveUserData')).toEqual([])
    expect(w.router.currentRoute.value.path).toBe('/login')
    expect(useNotificationsStore().items).toEqual([])
    w.wrapper.unmount()
  })

  it('returns to an empty e-mail step with the back arrow', async () => {
    const w = await openLogin()
    await toCodeStep(w)
    await w.wrapper.get('[data-test=back]').trigger('click')
    await flushPromises()
    expect((w.wrapper.get('[data-test=email]').element as HTMLInputElement).value).toBe('')
    expect(w.primary().attributes('disabled')).toBeDefined()
    w.wrapper.unmount()
  })

  it('opens the support popup from "Нужна помощь?"', async () => {
    const w = await openLogin()
    await w.wrapper.get('[data-test=need-help]').trigger('click')
    await flushPromises()
    expect(document.querySelector('[data-test=support-popup]')?.textContent).toContain('Нужна помощь?')
    w.wrapper.unmount()
  })
})
