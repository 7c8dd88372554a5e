import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import ProfilePage from '@/pages/ProfilePage.vue'
import SettingsPage from '@/pages/SettingsPage.vue'
import HelpPage from '@/pages/HelpPage.vue'
import SupportPage from '@/pages/SupportPage.vue'
import OnboardingPage from '@/pages/OnboardingPage.vue'
import NotificationLayer from '@/components/NotificationLayer.vue'
import { useDashboardStore } from '@/stores/dashboard'
import { useNotificationsStore } from '@/stores/notifications'
import { useUserStore } from '@/stores/user'
import { fake } from './support/fakeBridge'
import { DAY, mountAt, userRecord } from './support/helpers'
import { mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'

const future = new Date(Date.now() + 10 * DAY).toISOString()
const past = new Date(Date.now() - DAY).toISOString()

function q(sel: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(sel)
}

describe('onboarding', () => {
  it('walks through both steps to the sign-in', async () => {
    const { wrapper, router } = await mountAt(OnboardingPage, '/')
    expect(wrapper.text()).toContain('Сервисы как раньше')
    expect(wrapper.text()).toContain(
      'Таврио позволяет не только смотреть YouTube без рекламы, но и получить доступ к десяткам других сервисов, недоступных на территории России',
    )
    await wrapper.get('[data-test=onboarding-next]').trigger('click')
    expect(wrapper.get('h1').text()).toBe('Новым пользователям48 часов бесплатно')
    expect(wrapper.findAll('li').map((li) => li.text())).toEqual([
      'Качество видео 4К',
      'Доступ ко всему интернету',
      'Без рекламы',
      'Использование на нескольких устройствах от телефонов до TV',
      'Приоритетная поддержка',
    ])
    await wrapper.get('[data-test=onboarding-login]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/login')
    wrapper.unmount()
  })
})

describe('profile', () => {
  it.each([
    ['trial', future, 'Пробный период', 'Полный доступ с Премиум', 'Выбрать тариф'],
    ['trial_expired', past, 'Пробный период истёк', 'Полный доступ с Премиум', 'Выбрать тариф'],
    ['blocked', future, 'Заблокирован', 'Ваш Premium истёк', 'Выбрать тариф'],
    ['paid', future, 'Premium', 'Ваш Premium активен', 'Продлить'],
    ['paid', past, 'Premium истёк', 'Ваш Premium истёк', 'Выбрать тариф'],
    ['something', '', 'Premium истёк', 'Ваш Premium истёк', 'Выбрать тариф'],
  ])('status %s until %s', async (status, paidUntil, label, heading, button) => {
    useUserStore().user = userRecord({ simplified_status: status, paid_until: paidUntil })
    const { wrapper } = await mountAt(ProfilePage, '/profile')
    expect(wrapper.get('[data-test=status]').text()).toBe(label)
    expect(wrapper.get('[data-test=offer] h2').text()).toBe(heading)
    expect(wrapper.get('[data-test=pay]').text()).toBe(button)
    await wrapper.get('[data-test=pay]').trigger('click')
    expect(fake.windowOps).toEqual([{ op: 'openURL', arg: 'https://pay.example.org/p' }])
    wrapper.unmount()
  })

  it('shows the paid-until date in Russian long form and refreshes the request', async () => {
    useUserStore().user = userRecord({ paid_until: '2027-03-08T10:00:00Z' })
    const { wrapper } = await mountAt(ProfilePage, '/profile')
    expect(wrapper.get('[data-test=offer] p').text()).toMatch(/^Действует до 8 марта 2027/)
    expect(fake.callsOf('GetRequest')).toEqual([['req-1']])
    expect(wrapper.text()).toContain('Telegram канал')
    wrapper.unmount()
  })

  async function openLogout() {
    useUserStore().user = userRecord()
    const page = await mountAt(ProfilePage, '/profile')
    const layer = mount(NotificationLayer, { attachTo: document.body, global: { plugins: [getActivePinia()!] } })
    await page.wrapper.get('[data-test=logout]').trigger('click')
    await flushPromises()
    return { ...page, layer }
  }

  it('asks before logging out and changes nothing when cancelled', async () => {
    const { wrapper, router, layer } = await openLogout()
    const card = q('[data-test=blocking-card]')!
    expect(card.textContent).toContain('Уверены, что хотите выйти из аккаунта?')
    expect(q('[data-test=card-primary]')!.textContent!.trim()).toBe('Выйти')
    expect(q('[data-test=card-secondary]')!.textContent!.trim()).toBe('Отменить')
    expect(card.querySelector('svg.art')).not.toBeNull()
    q('[data-test=card-secondary]')!.click()
    await flushPromises()
    expect(fake.callsOf('DisconnectAWG')).toEqual([])
    expect(useUserStore().user).toBeTruthy()
    expect(router.currentRoute.value.path).toBe('/profile')
    layer.unmount()
    wrapper.unmount()
  })

  it.each([
    [null, 'disconnect on logout'],
    ['tunnel manager is not initialized', 'disconnect on logout error tunnel manager is not initialized'],
  ])('logs out even when the disconnect fails (%s)', async (failure, line) => {
    if (failure) fake.fail('DisconnectAWG', failure)
    const { wrapper, router, layer } = await openLogout()
    q('[data-test=card-primary]')!.click()
    await flushPromises()
    expect(fake.logLines()).toEqual([line])
    expect(fake.callsOf('ClearUserData')).toHaveLength(1)
    expect(useUserStore().user).toBeUndefined()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(useNotificationsStore().items).toEqual([])
    layer.unmount()
    wrapper.unmount()
  })
})

describe('settings', () => {
  const settings = [
    { key: 'vpn_type', type: 'select', title: 'Протокол', description: 'Тип', default_value: 'awg', select_options: [
      { label: 'AWG', value: 'awg' },
      { label: 'VLESS', value: 'vless' },
    ] },
    { key: 'local_route', type: 'toggle', title: 'Локальные адреса', default_value: 'false' },
    { key: 'empty_select', type: 'select', title: 'Пусто', default_value: '' },
    { key: 'other', type: 'slider', title: 'Другое', default_value: '1' },
  ]

  it('shows toggles and selects with their current or default values', async () => {
    fake.answer('GetSettings', settings)
    fake.answer('GetSettingValues', { vpn_type: 'vless' })
    const { wrapper } = await mountAt(SettingsPage, '/settings')
    expect(wrapper.get('h1').text()).toBe('Настройки')
    const rows = wrapper.findAll('[data-test=setting]')
    expect(rows.map((r) => r.attributes('data-key'))).toEqual(['vpn_type', 'local_route'])
    expect(rows[0]!.find('[aria-pressed=true]').text()).toBe('VLESS')
    expect(rows[1]!.get('[role=switch]').attributes('aria-checked')).toBe('false')
    wrapper.unmount()
  })

  it.each([
    ['toggle', '[data-key=local_route] [role=switch]', ['local_route', 'true']],
    ['select', '[data-key=vpn_type] [data-test=option]', ['vpn_type', 'awg']],
  ])('sends a %s change and rolls it back when it fails', async (_kind, selector, sent) => {
    fake.answer('GetSettings', settings)
    fake.answer('GetSettingValues', { vpn_type: 'vless' })
    fake.fail('UpdateSetting', 'invalid value')
    const { wrapper } = await mountAt(SettingsPage, '/settings')
    const before = wrapper.html()
    await wrapper.get(selector).trigger('click')
    await flushPromises()
    expect(fake.callsOf('UpdateSetting')).toEqual([sent])
    expect(fake.logLines()).toEqual([`UpdateSetting ${sent[0]}=${sent[1]} error invalid value`])
    expect(wrapper.html()).toBe(before)
    wrapper.unmount()
  })

  it('keeps a successful change', async () => {
    fake.answer('GetSettings', settings)
    fake.answer('GetSettingValues', {})
    const { wrapper } = await mountAt(SettingsPage, '/settings')
    await wrapper.get('[data-key=local_route] [role=switch]').trigger('click')
    await flushPromises()
    expect(wrapper.get('[data-key=local_route] [role=switch]').attributes('aria-checked')).toBe('true')
    wrapper.unmount()
  })

  it('shows an empty list and logs when loading fails', async () => {
    fake.answer('GetSettings', settings)
    fake.fail('GetSettingValues', 'storage is not initialized')
    const { wrapper } = await mountAt(SettingsPage, '/settings')
    expect(wrapper.findAll('[data-test=setting]')).toEqual([])
    expect(fake.logLines()).toEqual(['load settings error storage is not initialized'])
    wrapper.unmount()
  })
})

describe('help and server change', () => {
  const faq = {
    main_description: 'Собрали ответы на самые частые вопросы.',
    topics: [
      {
        id: 't1',
        title: 'Подключение',
        questions: [
          { id: 'q1', title: 'Не работает?', text: 'См. [инструкцию](https://example.org/guide) или https://example.org/faq.', link: 'https://example.org/more' },
          { id: 'q2', title: 'Второй', text: 'Текст', link: null },
        ],
      },
    ],
  }

  function prepareHelp(enabled: boolean, available = true) {
    useUserStore().user = userRecord()
    fake.answer('GetFAQConfig', faq)
    fake.answer('IsChangeServerEnabled', enabled)
    fake.answer('GetConnections', [{ title: 'A', key_type: 'first' }])
    fake.answer('LoadPreferences', { selected_iso_country_code: 'DE' })
    fake.answer('CheckChangeServer', { data: { is_change_server_available: available } })
  }

  it('renders the FAQ as an accordion with links opened in the system browser', async () => {
    prepareHelp(false)
    const { wrapper } = await mountAt(HelpPage, '/help')
    expect(wrapper.get('h1').text()).toBe('Помощь')
    expect(wrapper.get('[data-test=faq-description]').text()).toBe('Собрали ответы на самые частые вопросы.')
    const answers = wrapper.findAll('[data-test=faq-answer]')
    expect(answers.every((a) => (a.element as HTMLElement).style.display === 'none')).toBe(true)
    const button = wrapper.get('[data-test=faq-question] button')
    await button.trigger('click')
    expect(button.attributes('aria-expanded')).toBe('true')
    expect((answers[0]!.element as HTMLElement).style.display).toBe('')
    const links = answers[0]!.findAll('a')
    expect(links.map((a) => a.text())).toEqual(['инструкцию', 'https://example.org/faq', 'https://example.org/more'])
    for (const a of links) await a.trigger('click')
    expect(fake.windowOps.map((o) => o.arg)).toEqual([
      'https://example.org/guide',
      'https://example.org/faq',
      'https://example.org/more',
    ])
    await button.trigger('click')
    expect((answers[0]!.element as HTMLElement).style.display).toBe('none')
    wrapper.unmount()
  })

  it.each([
    ['an empty object', {}],
    ['null', null],
    ['topics without questions', { main_description: 'Текст', topics: [{ id: 't', title: 'Тема', questions: null }] }],
  ])('renders FAQ content given as %s', async (_n, content) => {
    prepareHelp(false)
    fake.answer('GetFAQConfig', content)
    const { wrapper } = await mountAt(HelpPage, '/help')
    expect(wrapper.get('h1').text()).toBe('Помощь')
    expect(wrapper.findAll('[data-test=faq-question]')).toEqual([])
    wrapper.unmount()
  })

  it('does not ask about a server change when it is disabled', async () => {
    prepareHelp(false)
    const { wrapper } = await mountAt(HelpPage, '/help')
    expect(fake.callsOf('CheckChangeServer')).toEqual([])
    expect(wrapper.find('[data-test=open-change]').exists()).toBe(false)
    expect(wrapper.get('[data-test=to-support]').text()).toBe('Написать в поддержку')
    wrapper.unmount()
  })

  it.each([
    ['', [['req-1', 'first', 'DE']]],
    ['chosen', [['req-1', 'chosen', 'DE']]],
  ])('asks with the dashboard choice %j or the first connection', async (selected, calls) => {
    prepareHelp(true)
    useDashboardStore().selectedKeyType = selected
    const { wrapper } = await mountAt(HelpPage, '/help')
    expect(fake.callsOf('CheckChangeServer')).toEqual(calls)
    expect(wrapper.find('[data-test=open-change]').exists()).toBe(true)
    wrapper.unmount()
  })

  it('loads the user first when no public request id is known, and hides the change when unavailable', async () => {
    prepareHelp(true, false)
    useUserStore().user = undefined
    fake.answer('LoadUserData', userRecord())
    fake.fail('LoadPreferences', 'storage is not initialized')
    const { wrapper } = await mountAt(HelpPage, '/help')
    expect(fake.callsOf('CheckChangeServer')).toEqual([['req-1', 'first', '']])
    expect(wrapper.find('[data-test=open-change]').exists()).toBe(false)
    wrapper.unmount()
  })

  async function openPopup() {
    prepareHelp(true)
    const page = await mountAt(HelpPage, '/help')
    await page.wrapper.get('[data-test=open-change]').trigger('click')
    await flushPromises()
    return page
  }

  it('changes the server, confirms and opens the dashboard', async () => {
    const { wrapper, router } = await openPopup()
    expect(q('[data-test=server-change]')!.textContent).toContain('Смена сервера')
    expect(q('[data-test=server-change]')!.textContent).toContain(
      'Большинство неполадок решаются сменой сервера.Менять сервер можно раз в день — перед этим мы отключим VPN.Если смена сервера не поможет, напишите в поддержку.',
    )
    let release!: (v: unknown) => void
    fake.answer('ChangeServer', () => new Promise((r) => (release = r)))
    q('[data-test=do-change]')!.click()
    await flushPromises()
    expect(q('[data-test=do-change]')!.textContent!.trim()).toBe('Меняем сервер...')
    expect(q('[data-test=do-change]')!.hasAttribute('disabled')).toBe(true)
    release({ data: { success: true } })
    await flushPromises()
    expect(fake.callsOf('ChangeServer')).toEqual([['req-1', 'first', 'DE']])
    expect(q('[data-test=server-change]')).toBeNull()
    expect(useNotificationsStore().inline.map((n) => [n.message, n.variant])).toEqual([['Сервер изменён', 'confirmation']])
    expect(router.currentRoute.value.path).toBe('/dashboard')
    wrapper.unmount()
  })

  it.each([
    ['API Error [change_server_limit_exceeded]: limit', 'При смене сервера произошла ошибка, обратитесь в поддержку'],
    ['API Error [no_active_key]: ', 'Активный ключ не найден.'],
    ['failed to execute request: timeout', 'Не удалось сменить сервер. Попробуйте позже.'],
  ])('shows the error view for %j and returns with "Назад"', async (text, message) => {
    const { wrapper } = await openPopup()
    fake.fail('ChangeServer', text)
    q('[data-test=do-change]')!.click()
    await flushPromises()
    expect(q('#server-change-title')!.textContent).toBe('Не удалось сменить сервер')
    expect(q('[data-test=change-error]')!.textContent).toBe(message)
    q('[data-test=popup-back]')!.click()
    await flushPromises()
    expect(q('#server-change-title')!.textContent).toBe('Смена сервера')
    wrapper.unmount()
  })

  it('treats an answer carrying an error object as a failure', async () => {
    const { wrapper } = await openPopup()
    fake.answer('ChangeServer', { error: { code: 'no_active_key', localized_message: '' } })
    q('[data-test=do-change]')!.click()
    await flushPromises()
    expect(q('[data-test=change-error]')!.textContent).toBe('Активный ключ не найден.')
    wrapper.unmount()
  })

  it('closes on the close mark and on the backdrop', async () => {
    const { wrapper } = await openPopup()
    q('[data-test=popup-close]')!.click()
    await flushPromises()
    expect(q('[data-test=server-change]')).toBeNull()
    await wrapper.get('[data-test=open-change]').trigger('click')
    await flushPromises()
    q('[data-test=backdrop]')!.click()
    await flushPromises()
    expect(q('[data-test=server-change]')).toBeNull()
    wrapper.unmount()
  })
})

describe('support', () => {
  const info = { public_request_id: 'req-1', device_id: 'dev-9', client_ip: '10.8.0.2', server_ip: '' }

  it('copies the generated support information', async () => {
    useUserStore().user = userRecord()
    fake.answer('GetSystemInfo', info)
    fake.answer('GenerateSupportInfo', 'INFO BLOCK')
    const { wrapper } = await mountAt(SupportPage, '/support')
    expect(wrapper.get('h1').text()).toBe('Поддержка')
    expect(fake.callsOf('GetRequest')).toEqual([['req-1']])
    await wrapper.get('[data-test=copy-info]').trigger('click')
    await flushPromises()
    expect(fake.callsOf('GenerateSupportInfo')).toEqual([['req-1', 'dev-9', '10.8.0.2', '']])
    expect(fake.callsOf('SetClipboardText')).toEqual([['INFO BLOCK']])
    expect(q('[data-test=copy-by-hand]')).toBeNull()
    wrapper.unmount()
  })

  it.each([
    ['the browser clipboard takes it', true],
    ['no clipboard takes it', false],
  ])('without the core clipboard: %s', async (_name, browserCopies) => {
    useUserStore().user = userRecord()
    fake.answer('GetSystemInfo', info)
    fake.answer('GenerateSupportInfo', 'Public Request ID: req-1\nDevice ID: dev-9')
    fake.fail('SetClipboardText', 'clipboard is not available in headless mode')
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: async (t: string) => {
          if (!browserCopies) throw new DOMException('denied', 'NotAllowedError')
          written.push(t)
        },
      },
    })
    const { wrapper } = await mountAt(SupportPage, '/support')
    await wrapper.get('[data-test=copy-info]').trigger('click')
    await flushPromises()
    const box = q('[data-test=copy-by-hand] textarea') as HTMLTextAreaElement | null
    if (browserCopies) {
      expect(written).toEqual(['Public Request ID: req-1\nDevice ID: dev-9'])
      expect(box).toBeNull()
    } else {
      expect(box?.value).toBe('Public Request ID: req-1\nDevice ID: dev-9')
      expect(document.activeElement).toBe(box)
      expect([box?.selectionStart, box?.selectionEnd]).toEqual([0, box?.value.length])
      expect(q('[data-test=copy-by-hand]')!.textContent).toContain('Скопировать автоматически не получилось.')
    }
    wrapper.unmount()
    Reflect.deleteProperty(navigator, 'clipboard')
  })

  async function openSupportPopup() {
    useUserStore().user = userRecord()
    fake.answer('GetSystemInfo', info)
    fake.answer('GetSupportChatURL', 'https://chat.example.org/s')
    fake.answer('GetSupportLink', 'https://t.me/tavrio_support')
    const page = await mountAt(SupportPage, '/support')
    await page.wrapper.get('[data-test=open-support-popup]').trigger('click')
    await flushPromises()
    return page
  }

  it('opens the support chat with the user facts', async () => {
    const { wrapper } = await openSupportPopup()
    q('[data-test=popup-chat]')!.click()
    await flushPromises()
    expect(fake.windowOps).toEqual([
      { op: 'openURL', arg: 'https://chat.example.org/s?email=anna%40example.org&deviceId=dev-9&clientIp=10.8.0.2&serverIp=' },
    ])
    expect(q('[data-test=support-popup]')).toBeNull()
    wrapper.unmount()
  })

  it('opens the Telegram support link and closes', async () => {
    const { wrapper } = await openSupportPopup()
    q('[data-test=popup-telegram]')!.click()
    await flushPromises()
    expect(fake.windowOps).toEqual([{ op: 'openURL', arg: 'https://t.me/tavrio_support' }])
    expect(q('[data-test=support-popup]')).toBeNull()
    wrapper.unmount()
  })

  it.each([
    ['help@example.org', [['help@example.org']], true],
    ['', [], false],
  ])('"Написать на почту" with %j', async (email, clip, shown) => {
    const { wrapper } = await openSupportPopup()
    fake.answer('GetSupportEmail', email)
    q('[data-test=popup-email]')!.click()
    await flushPromises()
    expect(fake.callsOf('SetClipboardText')).toEqual(clip)
    expect(q('[data-test=support-popup]')!.textContent!.includes('Почта скопирована в буфер обмена')).toBe(shown)
    wrapper.unmount()
  })

  it('shows the e-mail address for copying by hand when no clipboard takes it', async () => {
    const { wrapper } = await openSupportPopup()
    fake.answer('GetSupportEmail', 'help@example.org')
    fake.fail('SetClipboardText', 'clipboard is not available in headless mode')
    q('[data-test=popup-email]')!.click()
    await flushPromises()
    expect(q('[data-test=support-popup]')!.textContent).not.toContain('Почта скопирована в буфер обмена')
    expect((q('[data-test=copy-by-hand] textarea') as HTMLTextAreaElement).value).toBe('help@example.org')
    wrapper.unmount()
  })

  it('closes with its close mark', async () => {
    const { wrapper } = await openSupportPopup()
    q('[data-test=support-popup] [data-test=popup-close]')!.click()
    await flushPromises()
    expect(q('[data-test=support-popup]')).toBeNull()
    wrapper.unmount()
  })
})
