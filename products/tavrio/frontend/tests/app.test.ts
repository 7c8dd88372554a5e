import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import App from '@/App.vue'
import TitleBar from '@/components/TitleBar.vue'
import NotificationLayer from '@/components/NotificationLayer.vue'
import { installFocusRefresh } from '@/composables/useFocusRefresh'
import { guardRedirect } from '@/router/guards'
import { createAppRouter } from '@/router'
import { useNotificationsStore } from '@/stores/notifications'
import { useUserStore } from '@/stores/user'
import { fake } from './support/fakeBridge'
import { requestRecord, userRecord } from './support/helpers'

describe('route guards', () => {
  const user = userRecord()
  it.each([
    ['/', undefined, undefined],
    ['/', null, undefined],
    ['/', user, '/dashboard'],
    ['/login', user, '/dashboard'],
    ['/login', null, undefined],
    ['/dashboard', undefined, undefined],
    ['/dashboard', null, '/login'],
    ['/dashboard', user, undefined],
    ['/profile', null, '/login'],
    ['/help', null, undefined],
    ['/support', null, undefined],
    ['/settings', null, undefined],
    ['/help', user, undefined],
  ])('%s with user %j', (path, record, target) => {
    expect(guardRedirect(path, record)).toBe(target)
  })

  it('re-checks the current screen when the user record changes', async () => {
    const router = createAppRouter()
    // Swap in a memory history so the test does not touch the document's address.
    router.options.history = createMemoryHistory()
    await router.push('/')
    expect(router.currentRoute.value.path).toBe('/')
    useUserStore().user = userRecord()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/dashboard')
    useUserStore().user = null
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/login')
  })
})

describe('user store', () => {
  it('loads a stored record, or marks the user signed out when none is stored', async () => {
    const users = useUserStore()
    fake.answer('LoadUserData', null)
    await users.load()
    expect(users.user).toBeNull()
    fake.answer('LoadUserData', userRecord())
    await users.load()
    expect(users.user?.email).toBe('anna@example.org')
    fake.answer('LoadUserData', null)
    await users.load()
    expect(users.user?.email).toBe('anna@example.org')
    fake.fail('LoadUserData', 'storage is not initialized')
    await users.load()
    expect(users.user?.email).toBe('anna@example.org')
  })

  it('leaves an unset record unset when loading fails', async () => {
    const users = useUserStore()
    fake.fail('LoadUserData', 'storage is not initialized')
    await users.load()
    expect(users.user).toBeUndefined()
  })

  it('saves a backend request and rebuilds the user record from it', async () => {
    const users = useUserStore()
    const req = requestRecord({ alias: 'home', auto_renewal: true, is_brand_new: true, number_of_available_keys: 3 })
    await users.save(req)
    expect(fake.callsOf('SaveUserData')).toEqual([[req]])
    expect(users.user).toEqual({
      email: 'anna@example.org',
      public_request_id: 'req-1',
      simplified_status: 'paid',
      paid_until: req.paid_until,
      payment_link: 'https://pay.example.org/p',
      alias: 'home',
      is_brand_new: true,
      auto_renewal: true,
    })
  })

  it('passes save and clear failures to the caller', async () => {
    const users = useUserStore()
    users.user = userRecord()
    fake.fail('SaveUserData', 'storage is not initialized')
    await expect(users.save(requestRecord())).rejects.toThrow('storage is not initialized')
    fake.fail('ClearUserData', 'disk')
    await expect(users.clear()).rejects.toThrow('disk')
    expect(users.user).toBeDefined()
    fake.answer('ClearUserData', null)
    await users.clear()
    expect(users.user).toBeUndefined()
  })

  it('refreshes the request only with a public request id and ignores failures', async () => {
    const users = useUserStore()
    await users.refreshRequest()
    expect(fake.callsOf('GetRequest')).toEqual([])
    users.user = userRecord()
    fake.answer('GetRequest', { data: { request: requestRecord({ simplified_status: 'trial' }) } })
    await users.refreshRequest()
    expect(users.user?.simplified_status).toBe('trial')
    fake.fail('GetRequest', 'offline')
    await users.refreshRequest()
    expect(users.user?.simplified_status).toBe('trial')
  })
})

describe('focus refresh', () => {
  it.each([
    [9_000, 0],
    [9_999, 0],
    [10_000, 1],
    [60_000, 1],
  ])('unfocused for %d ms refreshes %d time(s)', (away, times) => {
    vi.useFakeTimers()
    const refresh = vi.fn()
    const stop = installFocusRefresh(refresh)
    window.dispatchEvent(new Event('blur'))
    vi.advanceTimersByTime(away)
    window.dispatchEvent(new Event('focus'))
    // A focus event without a blur before it never counts.
    window.dispatchEvent(new Event('focus'))
    expect(refresh).toHaveBeenCalledTimes(times)
    stop()
  })
})

describe('notifications', () => {
  it('gives inline notifications 4500 ms by default and blocking ones no limit', () => {
    vi.useFakeTimers()
    const notes = useNotificationsStore()
    const a = notes.add({ message: 'a' })
    notes.add({ message: 'b', duration: 5000, variant: 'warning' })
    notes.add({ message: 'c', mode: 'blocking' })
    expect(notes.items.find((n) => n.id === a)).toMatchObject({ variant: 'neutral', mode: 'inline', duration: 4500 })
    vi.advanceTimersByTime(4500)
    expect(notes.items.map((n) => n.message)).toEqual(['b', 'c'])
    vi.advanceTimersByTime(500)
    expect(notes.items.map((n) => n.message)).toEqual(['c'])
    vi.advanceTimersByTime(60_000)
    expect(notes.hasBlocking).toBe(true)
  })

  it('cancels the timer of a notification removed early', () => {
    vi.useFakeTimers()
    const notes = useNotificationsStore()
    const id = notes.add({ message: 'x' })
    notes.remove(id)
    const later = notes.add({ message: 'y' })
    vi.advanceTimersByTime(4000)
    expect(notes.items.map((n) => n.id)).toEqual([later])
    notes.clear()
    expect(notes.items).toEqual([])
  })

  it('falls back to a time-based identifier without UUIDs', () => {
    vi.stubGlobal('crypto', {})
    const id = useNotificationsStore().add({ message: 'x' })
    expect(id).toMatch(/^\d+-[0-9a-f]+$/)
    vi.unstubAllGlobals()
  })

  it.each([
    [{}, 'Продолжить', 'Отменить'],
    [{ primaryLabel: 'Выйти', secondaryLabel: 'Отменить' }, 'Выйти', 'Отменить'],
    [{ primaryLabel: 'Обновить', secondaryLabel: 'Позже' }, 'Обновить', 'Позже'],
  ])('a blocking card with labels %j', async (labels, primary, secondary) => {
    const notes = useNotificationsStore()
    const action = vi.fn()
    notes.add({ message: 'Точно?', mode: 'blocking', action, ...labels })
    const w = mount(NotificationLayer, { attachTo: document.body, global: { plugins: [getActivePinia()!] } })
    await flushPromises()
    const card = document.querySelector('[data-test=blocking-card]')!
    expect(card.querySelector('[data-test=card-primary]')!.textContent!.trim()).toBe(primary)
    expect(card.querySelector('[data-test=card-secondary]')!.textContent!.trim()).toBe(secondary)
    ;(card.querySelector('[data-test=card-secondary]') as HTMLElement).click()
    await flushPromises()
    expect(action).not.toHaveBeenCalled()
    expect(notes.items).toEqual([])
    notes.add({ message: 'Ещё?', mode: 'blocking', action, ...labels })
    await flushPromises()
    ;(document.querySelector('[data-test=card-primary]') as HTMLElement).click()
    await flushPromises()
    expect(action).toHaveBeenCalledTimes(1)
    expect(notes.items).toEqual([])
    w.unmount()
  })
})

describe('title bar', () => {
  it('shows the version and the last 4 characters of the device id, and drives the window', async () => {
    fake.answer('GetAppVersion', '1.0.0.7')
    fake.answer('GenerateHWID', 'abcdef123456')
    const w = mount(TitleBar, { global: { plugins: [getActivePinia()!] } })
    await flushPromises()
    expect(w.get('[data-test=version]').text()).toBe('v: 1.0.0.7 d: 3456')
    await w.get('[data-test=hide]').trigger('click')
    await w.get('[data-test=close]').trigger('click')
    await w.get('[data-test=hide]').trigger('mousedown', { button: 0 })
    await w.get('[data-test=titlebar]').trigger('mousedown', { button: 2 })
    await w.get('[data-test=titlebar]').trigger('mousedown', { button: 0 })
    expect(fake.windowOps).toEqual([{ op: 'minimise' }, { op: 'hide' }, { op: 'drag' }])
    expect(fake.logLines()).toEqual(['click hide window', 'click close window'])
  })

  it('shows the version alone when the device id is unknown', async () => {
    fake.answer('GetAppVersion', '1.0.0.7')
    fake.fail('GenerateHWID', 'no id')
    const w = mount(TitleBar, { global: { plugins: [getActivePinia()!] } })
    await flushPromises()
    expect(w.get('[data-test=version]').text()).toBe('v: 1.0.0.7')
  })
})

describe('start-up', () => {
  it('loads the user, refreshes the request, blurs behind a blocking card and refreshes on focus', async () => {
    vi.useFakeTimers()
    fake.answer('LoadUserData', userRecord())
    fake.answer('GetRequest', { data: { request: requestRecord() } })
    const router = createAppRouter()
    const w = mount(App, { attachTo: document.body, global: { plugins: [getActivePinia()!, router] } })
    await vi.advanceTimersByTimeAsync(0)
    await flushPromises()
    const order = fake.calls.map((c) => c.method)
    expect(order.indexOf('StartInstallIfNeeded')).toBeLessThan(order.indexOf('LoadUserData'))
    expect(fake.callsOf('LoadUserData')).toHaveLength(1)
    // Start-up refreshes once; the dashboard the guard opened refreshes again.
    expect(router.currentRoute.value.path).toBe('/dashboard')
    const refreshes = fake.callsOf('GetRequest').length
    expect(refreshes).toBeGreaterThanOrEqual(1)
    expect(fake.callsOf('IsRequiredUpdate')).toHaveLength(1)
    expect(w.find('.frame').classes()).not.toContain('blurred')
    useNotificationsStore().add({ message: 'x', mode: 'blocking' })
    await flushPromises()
    expect(w.find('.frame').classes()).toContain('blurred')
    expect(w.find('.frame').attributes('inert')).toBeDefined()

    window.dispatchEvent(new Event('blur'))
    await vi.advanceTimersByTimeAsync(10_000)
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(fake.callsOf('GetRequest')).toHaveLength(refreshes + 1)
    w.unmount()
  })
})
