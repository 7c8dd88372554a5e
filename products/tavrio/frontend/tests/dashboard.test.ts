import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { PENDING_HOLD_MS, useDashboardStore, type VPNState } from '@/stores/dashboard'
import { CAUSE_DEVICE_LIMIT, CAUSE_RIGHTS, CAUSE_SEE_LOG, CAUSE_UNREACHABLE } from '@/lib/connectFailure'
import { useNotificationsStore } from '@/stores/notifications'
import { useUserStore } from '@/stores/user'
import DashboardPage from '@/pages/DashboardPage.vue'
import { fake } from './support/fakeBridge'
import { DAY, mountAt, requestRecord, userRecord } from './support/helpers'

function setup(state: VPNState, user = userRecord()) {
  const users = useUserStore()
  users.user = user
  const dash = useDashboardStore()
  dash.vpnState = state
  dash.selectedKeyType = 'premium'
  return { users, dash, notes: useNotificationsStore() }
}

const expiredRequest = requestRecord({ paid_until: new Date(Date.now() - DAY).toISOString() })
const blockedRequest = requestRecord({ simplified_status: 'blocked' })

describe('pressing the toggle', () => {
  it.each([
    {
      name: 'connects from disconnected',
      from: 'disconnected',
      answers: { GetRequest: { data: { request: requestRecord() } } },
      to: 'connected',
      logs: ['click connect state=disconnected', 'connect success public_request_id=req-1'],
      toast: undefined,
      cause: undefined,
    },
    {
      name: 'a failing connect ends in error',
      from: 'disconnected',
      answers: { GetRequest: { data: { request: requestRecord() } }, ConnectAWG: new Error('tunnel: boom') },
      to: 'error',
      logs: ['click connect state=disconnected', 'connect error tunnel: boom'],
      toast: 'Не удалось подключиться. Проверьте интернет-соединение.',
      cause: CAUSE_SEE_LOG,
    },
    {
      name: 'a failing GetRequest ends in error',
      from: 'disconnected',
      answers: { GetRequest: new Error('failed to execute request: x') },
      to: 'error',
      logs: ['click connect state=disconnected', 'connect error failed to execute request: x'],
      toast: 'Не удалось подключиться. Проверьте интернет-соединение.',
      cause: CAUSE_UNREACHABLE,
    },
    {
      name: 'a connect refused for the device limit names it',
      from: 'disconnected',
      answers: { GetRequest: { data: { request: requestRecord() } }, ConnectAWG: new Error('key_limit_exceeded') },
      to: 'error',
      logs: ['click connect state=disconnected', 'connect error key_limit_exceeded'],
      toast: 'Не удалось подключиться. Проверьте интернет-соединение.',
      cause: CAUSE_DEVICE_LIMIT,
    },
    {
      name: 'an expired subscription stops the connect',
      from: 'disconnected',
      answers: { GetRequest: { data: { request: expiredRequest } } },
      to: 'disconnected',
      logs: ['click connect state=disconnected', `connect blocked status=paid paidUntil=${expiredRequest.paid_until}`],
      toast: 'Подписка неактивна',
      cause: undefined,
    },
    {
      name: 'a blocked subscription stops the connect',
      from: 'disconnected',
      answers: { GetRequest: { data: { request: blockedRequest } } },
      to: 'disconnected',
      logs: ['click connect state=disconnected', `connect blocked status=blocked paidUntil=${blockedRequest.paid_until}`],
      toast: 'Подписка неактивна',
      cause: undefined,
    },
    {
      name: 'an answer without a request still connects',
      from: 'disconnected',
      answers: { GetRequest: { data: null } },
      to: 'connected',
      logs: ['click connect state=disconnected', 'connect success public_request_id=req-1'],
      toast: undefined,
      cause: undefined,
    },
    {
      name: 'disconnects from connected',
      from: 'connected',
      answers: {},
      to: 'disconnected',
      logs: ['click connect state=connected', 'disconnect success'],
      toast: undefined,
      cause: undefined,
    },
    {
      name: 'disconnects from connecting',
      from: 'connecting',
      answers: {},
      to: 'disconnected',
      logs: ['click connect state=connecting', 'disconnect success'],
      toast: undefined,
      cause: undefined,
    },
    {
      name: 'a failing disconnect ends in error',
      from: 'connected',
      answers: { DisconnectAWG: new Error('stop failed') },
      to: 'error',
      logs: ['click connect state=connected', 'disconnect error stop failed'],
      toast: 'Не удалось отключиться от сервера.',
      cause: undefined,
    },
    {
      name: 'error state disconnects quietly',
      from: 'error',
      answers: {},
      to: 'disconnected',
      logs: ['click connect state=error', 'disconnect from error state success'],
      toast: undefined,
      cause: undefined,
    },
    {
      name: 'error state stays on a failing disconnect',
      from: 'error',
      answers: { DisconnectAWG: new Error('still broken') },
      to: 'error',
      logs: ['click connect state=error', 'disconnect from error state error still broken'],
      toast: undefined,
      cause: undefined,
    },
    { name: 'blocked ignores the press', from: 'blocked', answers: {}, to: 'blocked', logs: ['click connect state=blocked'], toast: undefined, cause: undefined },
    {
      name: 'disconnecting ignores the press',
      from: 'disconnecting',
      answers: {},
      to: 'disconnecting',
      logs: ['click connect state=disconnecting'],
      toast: undefined,
      cause: undefined,
    },
  ] as const)('$name', async ({ from, answers, to, logs, toast, cause }) => {
    const { dash, notes } = setup(from)
    for (const [method, value] of Object.entries(answers)) {
      if (value instanceof Error) fake.fail(method, value.message)
      else fake.answer(method, value)
    }
    await dash.toggle()
    expect(dash.vpnState).toBe(to)
    expect(fake.logLines()).toEqual(logs)
    expect(notes.inline.map((n) => n.message)).toEqual(toast ? [toast] : [])
    if (toast) expect(notes.inline[0]?.variant).toBe('warning')
    expect(notes.inline[0]?.detail).toBe(cause)
  })

  it('connects with the selected type and an empty country, and saves the fresh request', async () => {
    const { dash, users } = setup('disconnected')
    fake.answer('GetRequest', { data: { request: requestRecord({ payment_link: 'https://pay.example.org/new' }) } })
    await dash.toggle()
    expect(fake.callsOf('ConnectAWG')).toEqual([['req-1', 'premium', '']])
    expect(fake.callsOf('SaveUserData')).toHaveLength(1)
    expect(users.user?.payment_link).toBe('https://pay.example.org/new')
  })

  it('fails without a public request id and never calls the core', async () => {
    const { dash } = setup('disconnected', userRecord({ public_request_id: '' }))
    await dash.toggle()
    expect(dash.vpnState).toBe('error')
    expect(fake.callsOf('ConnectAWG')).toEqual([])
  })
})

describe('connect failure notice', () => {
  it('stays until dismissed, and a new attempt or a tunnel found up replaces it', async () => {
    vi.useFakeTimers()
    const { dash, notes } = setup('disconnected')
    fake.answer('GetRequest', { data: { request: requestRecord() } })
    fake.fail('ConnectAWG', 'administrator privileges required to start tunnel')
    await dash.toggle()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(notes.inline.map((n) => [n.message, n.detail])).toEqual([
      ['Не удалось подключиться. Проверьте интернет-соединение.', CAUSE_RIGHTS],
    ])

    await dash.toggle() // from "error": the quiet disconnect
    await dash.toggle() // and a second attempt that fails again
    expect(notes.inline).toHaveLength(1)

    fake.answer('GetAWGStatus', 'connected')
    await dash.pollStatus()
    expect(dash.vpnState).toBe('connected')
    expect(notes.inline).toEqual([])
  })
})

describe('status poll', () => {
  it.each([
    ['connected', 'disconnected', 'connected'],
    ['connected', 'error', 'connected'],
    ['disconnected', 'connected', 'disconnected'],
    // Nothing of this page is connecting: the core's answer stands.
    ['disconnected', 'connecting', 'disconnected'],
    ['connecting', 'disconnected', 'connecting'],
    ['connecting', 'connected', 'connecting'],
    ['error', 'disconnected', 'disconnected'],
    ['error', 'connected', 'error'],
  ] as const)('core says %s while the toggle is %s', async (status, from, to) => {
    const { dash } = setup(from)
    fake.answer('GetAWGStatus', status)
    await dash.pollStatus()
    expect(dash.vpnState).toBe(to)
  })

  it('keeps "connecting" while the pressed connect runs, then follows the core', async () => {
    vi.useFakeTimers()
    const { dash } = setup('disconnected')
    fake.answer('GetRequest', { data: { request: requestRecord() } })
    let finish: (v: unknown) => void = () => {}
    fake.answer('ConnectAWG', () => new Promise((resolve) => (finish = resolve)))
    fake.answer('GetAWGStatus', 'disconnected')
    const pressed = dash.toggle()
    await vi.advanceTimersByTimeAsync(0)
    await dash.pollStatus()
    expect(dash.vpnState).toBe('connecting')

    // A connect that never answers holds the toggle only for a bounded time.
    await vi.advanceTimersByTimeAsync(PENDING_HOLD_MS)
    await dash.pollStatus()
    expect(dash.vpnState).toBe('disconnected')

    finish(null)
    await pressed
    expect(dash.vpnState).toBe('connected')
    await dash.pollStatus()
    expect(dash.vpnState).toBe('disconnected')
  })

  it('never shows connected once the core reports the tunnel failed', async () => {
    const { dash } = setup('connected')
    fake.answer('GetAWGStatus', 'error')
    await dash.pollStatus()
    expect(dash.vpnState).toBe('error')
  })

  it('keeps the state when the status call fails', async () => {
    const { dash } = setup('connected')
    fake.fail('GetAWGStatus', 'tunnel manager is not initialized')
    await dash.pollStatus()
    expect(dash.vpnState).toBe('connected')
  })

  it.each([
    ['expired', userRecord({ paid_until: new Date(Date.now() - 1000).toISOString() })],
    ['without a date', userRecord({ paid_until: '' })],
    ['blocked', userRecord({ simplified_status: 'blocked' })],
  ])('a user %s is blocked without asking the core', async (_n, user) => {
    const { dash } = setup('connected', user)
    await dash.pollStatus()
    expect(dash.vpnState).toBe('blocked')
    expect(fake.callsOf('GetAWGStatus')).toEqual([])
  })

  it('waits for the user record before judging anything', async () => {
    const { dash, users } = setup('disconnected')
    users.user = undefined
    fake.answer('GetAWGStatus', 'connected')
    await dash.pollStatus()
    expect(dash.vpnState).toBe('disconnected')
    expect(fake.callsOf('GetAWGStatus')).toEqual([])
  })

  it('leaves blocked once the subscription is active again', async () => {
    const { dash } = setup('blocked')
    fake.answer('GetAWGStatus', 'disconnected')
    await dash.pollStatus()
    expect(dash.vpnState).toBe('disconnected')
  })

  it('holds still for 5 s after the last refresh event', async () => {
    vi.useFakeTimers()
    const { dash } = setup('connecting')
    fake.answer('GetAWGStatus', 'connected')
    dash.configRefreshed()
    await vi.advanceTimersByTimeAsync(4000)
    dash.configRefreshed()
    await vi.advanceTimersByTimeAsync(4000)
    await dash.pollStatus()
    expect(dash.vpnState).toBe('connecting')
    expect(fake.callsOf('GetAWGStatus')).toEqual([])
    await vi.advanceTimersByTimeAsync(1000)
    await dash.pollStatus()
    expect(dash.vpnState).toBe('connected')
  })
})

describe('choosing a connection', () => {
  it.each([
    ['disconnected', [], 'disconnected', 'basic'],
    ['error', [], 'error', 'basic'],
    ['connected', ['disconnect on tab switch'], 'disconnected', 'basic'],
    ['connecting', ['disconnect on tab switch'], 'disconnected', 'basic'],
    ['disconnecting', [], 'disconnecting', 'premium'],
    ['blocked', [], 'blocked', 'premium'],
  ] as const)('from %s', async (from, logs, to, selected) => {
    const { dash } = setup(from)
    await dash.choose('basic')
    expect(fake.logLines()).toEqual(logs)
    expect(dash.vpnState).toBe(to)
    expect(dash.selectedKeyType).toBe(selected)
    expect(fake.callsOf('ConnectAWG')).toEqual([])
  })

  it('keeps the old choice when the disconnect fails', async () => {
    const { dash } = setup('connected')
    fake.fail('DisconnectAWG', 'nope')
    await dash.choose('basic')
    expect(dash.vpnState).toBe('error')
    expect(dash.selectedKeyType).toBe('premium')
    expect(fake.logLines()).toEqual(['disconnect on tab switch error nope'])
  })

  it('ignores the choice already selected', async () => {
    const { dash } = setup('connected')
    await dash.choose('premium')
    expect(fake.calls).toEqual([])
  })
})

describe('dashboard screen', () => {
  const connections = [
    { title: 'Быстрый', key_type: 'fast' },
    { title: '', key_type: 'premium' },
  ]

  it('polls at once and every 2 s, loads choices and stops when left', async () => {
    vi.useFakeTimers()
    setup('disconnected')
    useDashboardStore().selectedKeyType = ''
    fake.answer('GetConnections', connections)
    fake.answer('GetAWGStatus', 'connected')
    const { wrapper } = await mountAt(DashboardPage, '/dashboard')
    expect(fake.callsOf('GetAWGStatus')).toHaveLength(1)
    expect(fake.callsOf('GetRequest')).toEqual([['req-1']])
    const choices = wrapper.findAll('[data-test=choice]')
    expect(choices.map((c) => c.text())).toEqual(['1Быстрый', '2premium'])
    expect(choices[0]?.attributes('aria-pressed')).toBe('true')
    expect(wrapper.get('[data-test=toggle-text]').text()).toBe('ПОДКЛЮЧЕНО')
    await vi.advanceTimersByTimeAsync(4000)
    expect(fake.callsOf('GetAWGStatus')).toHaveLength(3)
    expect(fake.listenerCount('awg_config_refreshed')).toBe(1)
    wrapper.unmount()
    expect(fake.listenerCount('awg_config_refreshed')).toBe(0)
    expect(fake.listenerCount('awg_blocked')).toBe(0)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(fake.callsOf('GetAWGStatus')).toHaveLength(3)
  })

  it('keeps a valid earlier choice and the toggle state when shown again', async () => {
    const { dash } = setup('connected')
    fake.answer('GetConnections', connections)
    fake.answer('GetAWGStatus', 'connected')
    const { wrapper } = await mountAt(DashboardPage, '/dashboard')
    expect(dash.selectedKeyType).toBe('premium')
    expect(wrapper.get('[data-key=premium]').attributes('aria-pressed')).toBe('true')
    wrapper.unmount()
  })

  it.each([
    ['disconnected', 'ПОДКЛЮЧИТЬСЯ', false],
    ['connecting', 'ПОДКЛЮЧАЕМСЯ...', true],
    ['disconnecting', 'ОТКЛЮЧАЕМСЯ...', true],
    ['connected', 'ПОДКЛЮЧЕНО', false],
    ['error', 'ПОДКЛЮЧИТЬСЯ', false],
    ['blocked', '', true],
  ] as const)('toggle in state %s reads %j', async (state, text, disabled) => {
    setup(state)
    fake.answer('GetAWGStatus', 'unknown')
    const { wrapper } = await mountAt(DashboardPage, '/dashboard')
    const toggle = wrapper.get('[data-test=toggle]')
    expect(wrapper.get('[data-test=toggle-text]').text()).toBe(text)
    expect(toggle.attributes('disabled') !== undefined).toBe(disabled)
    expect(wrapper.get('[data-test=toggle-live]').attributes('aria-live')).toBe('polite')
    wrapper.unmount()
  })

  it('switches to blocked on the server event and reloads the stored user', async () => {
    setup('connected')
    fake.answer('GetAWGStatus', 'connected')
    fake.answer('LoadUserData', userRecord({ simplified_status: 'blocked' }))
    const { wrapper } = await mountAt(DashboardPage, '/dashboard')
    fake.emit('awg_blocked')
    await flushPromises()
    expect(useDashboardStore().vpnState).toBe('blocked')
    expect(useDashboardStore().blockedByServer).toBe(true)
    expect(useUserStore().user?.simplified_status).toBe('blocked')
    fake.emit('awg_request_deleted')
    expect(useUserStore().requestDeleted).toBe(true)
    wrapper.unmount()
  })

  it('shows an expired subscription and its payment button', async () => {
    setup('disconnected', userRecord({ paid_until: new Date(Date.now() - DAY).toISOString() }))
    const { wrapper } = await mountAt(DashboardPage, '/dashboard')
    expect(useDashboardStore().vpnState).toBe('blocked')
    expect(wrapper.get('[data-test=remaining]').text()).toBe('Подписка кончилась')
    expect(wrapper.get('[data-test=pay]').text()).toBe('Посмотреть тарифы')
    await wrapper.get('[data-test=pay]').trigger('click')
    expect(fake.windowOps).toEqual([{ op: 'openURL', arg: 'https://pay.example.org/p' }])
    wrapper.unmount()
  })

  it('recomputes the remaining time every minute', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(Date.parse('2026-01-01T00:00:00Z'))
    setup('disconnected', userRecord({ paid_until: '2026-01-01T00:02:30Z' }))
    fake.answer('GetAWGStatus', 'disconnected')
    const { wrapper } = await mountAt(DashboardPage, '/dashboard')
    expect(wrapper.get('[data-test=remaining]').text()).toBe('Осталось 2 мин')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(wrapper.get('[data-test=remaining]').text()).toBe('Осталось 1 мин')
    await vi.advanceTimersByTimeAsync(120_000)
    expect(wrapper.get('[data-test=remaining]').text()).toBe('Подписка кончилась')
    wrapper.unmount()
  })

  it('opens nothing when the payment link is empty', async () => {
    setup('disconnected', userRecord({ payment_link: '' }))
    const { wrapper } = await mountAt(DashboardPage, '/dashboard')
    await wrapper.get('[data-test=pay]').trigger('click')
    expect(fake.windowOps).toEqual([])
    wrapper.unmount()
  })
})
