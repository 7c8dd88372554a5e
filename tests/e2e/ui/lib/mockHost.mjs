// A stand-in for the desktop host, injected before the page loads: it plays the
// WebKit message handler "tavrio" and answers the bound methods from a small
// in-page state, the way the real host answers through window.__tavrioNative.

/** Runs inside the page. `config` is plain JSON. */
function installMockHost(config) {
  const day = 24 * 3600 * 1000
  const request = (over) => ({
    public_request_id: 'req-e2e',
    simplified_status: 'paid',
    paid_until: new Date(Date.now() + 12 * day + 5 * 3600 * 1000).toISOString(),
    payment_link: 'https://pay.example.org/tavrio',
    alias: null,
    is_brand_new: false,
    number_of_available_keys: 3,
    key_limit: 5,
    user: { email: 'anna@example.org' },
    ...over,
  })
  const toUser = (r) => ({
    email: r.user.email,
    public_request_id: r.public_request_id,
    simplified_status: r.simplified_status,
    paid_until: r.paid_until,
    payment_link: r.payment_link,
    is_brand_new: r.is_brand_new,
  })
  const state = {
    request: request(config.request || {}),
    signedIn: !!config.signedIn,
    status: config.status || 'disconnected',
    settingValues: { vpn_type: 'awg' },
  }
  const calls = []
  const windowOps = []
  window.__mock = { calls, windowOps, state }

  const answers = {
    StartInstallIfNeeded: () => !!config.install,
    LoadUserData: () => (state.signedIn ? toUser(state.request) : null),
    SaveUserData: (req) => {
      state.request = req
      state.signedIn = true
      return null
    },
    ClearUserData: () => {
      state.signedIn = false
      return null
    },
    GetRequest: () => ({ data: { request: state.request } }),
    GetAppVersion: () => '1.0.0.7',
    GenerateHWID: () => 'f3c9a1d2e4b57a21',
    LogUI: () => null,
    GetOTPCode: () => ({ data: 'sent' }),
    CheckOTPCode: (email, code) => {
      if (code !== '1234') throw new Error('API Error [invalid_otp_code]: Неверный код')
      return { data: { request: request({ user: { email } }) } }
    },
    GetConnections: () => [
      { title: 'Стандарт', key_type: 'standard', vpn_type: 'awg' },
      { title: 'Турбо', key_type: 'turbo', vpn_type: 'vless' },
    ],
    GetAWGStatus: () => state.status,
    ConnectAWG: () => {
      if (config.connectError) throw new Error(config.connectError)
      state.status = 'connected'
      return null
    },
    DisconnectAWG: () => {
      state.status = 'disconnected'
      return null
    },
    GetFAQConfig: () => ({
      main_description: 'Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам в службу поддержки.',
      topics: [
        {
          id: 'connect',
          title: 'Подключение',
          questions: [
            {
              id: 'slow',
              title: 'Почему медленно работает?',
              type: 'text',
              text: 'Попробуйте другое подключение.\nПодробнее в [инструкции](https://help.example.org/speed) или на https://help.example.org/faq.',
              link: null,
            },
            { id: 'tv', title: 'Как подключить телевизор?', type: 'text', text: 'Скоро расскажем.', link: 'https://help.example.org/tv' },
          ],
        },
      ],
    }),
    IsChangeServerEnabled: () => true,
    LoadPreferences: () => ({ selected_iso_country_code: 'NL' }),
    CheckChangeServer: () => ({ data: { is_change_server_available: true } }),
    ChangeServer: () => {
      throw new Error('API Error [no_active_key]: ')
    },
    GetSystemInfo: () => ({ public_request_id: 'req-e2e', device_id: 'f3c9a1d2e4b57a21', client_ip: '10.8.0.2', server_ip: '198.51.100.7' }),
    GenerateSupportInfo: (id, device, client, server) =>
      `Public Request ID: ${id}\nDevice ID: ${device}\nClient IP: ${client}\nServer IP: ${server}`,
    SetClipboardText: (text) => {
      // As in headless mode, where the core has no clipboard.
      if (config.noCoreClipboard) throw new Error('clipboard is not available in headless mode')
      state.clipboard = text
      return null
    },
    GetSupportChatURL: () => 'https://chat.example.org/tavrio',
    GetSupportLink: () => 'https://t.me/tavrio_support',
    GetSupportEmail: () => 'support@example.org',
    GetSettings: () => [
      {
        key: 'vpn_type',
        type: 'select',
        title: 'Протокол',
        description: 'Как устанавливать соединение',
        default_value: 'awg',
        select_options: [
          { label: 'AmneziaWG', value: 'awg' },
          { label: 'VLESS', value: 'vless' },
        ],
      },
      { key: 'local_route', type: 'toggle', title: 'Российские сайты напрямую', description: 'Не через VPN', default_value: 'false' },
    ],
    GetSettingValues: () => state.settingValues,
    UpdateSetting: (key, value) => {
      if (key === 'local_route') throw new Error('storage is not initialized')
      state.settingValues[key] = value
      return null
    },
    IsRequiredUpdate: () => !!config.requiredUpdate,
    GetRequiredUpdateText: () => '',
    ApplyRequiredUpdate: () => '2.0.0',
    CheckForUpdate: () => config.update || '',
    GetAvailableUpdateText: () => '',
    ApplyUpdate: () => config.update || '',
  }

  window.__mockEmit = (name, ...data) => window.__tavrioNative?.event(name, data)

  if (config.noBrowserClipboard) {
    // A browser that refuses the page its clipboard.
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) },
    })
  }

  window.webkit = {
    messageHandlers: {
      tavrio: {
        postMessage(text) {
          const msg = JSON.parse(text)
          if (msg.kind === 'window') {
            windowOps.push(msg.arg === undefined ? { op: msg.op } : { op: msg.op, arg: msg.arg })
            return
          }
          calls.push({ method: msg.method, args: msg.args })
          setTimeout(() => {
            const native = window.__tavrioNative
            try {
              const fn = answers[msg.method]
              if (!fn) throw new Error(`unknown method ${msg.method}`)
              native.resolve(msg.id, fn(...msg.args) ?? null)
            } catch (err) {
              native.reject(msg.id, String(err.message))
            }
          }, config.latencyMs ?? 20)
        },
      },
    },
  }
}

/**
 * Opens a new page of the built UI with the mock host in place. `errors`
 * collects uncaught errors, `consoleErrors` the console's error lines (failed
 * loads among them), `requests` every address the page asked for. With `clock`, the page's timers run on Playwright's clock
 * (page.clock) so tests can move time on.
 */
export async function openMocked(browser, baseURL, config = {}, hash = '', { clock = false } = {}) {
  const page = await browser.context.newPage()
  const errors = []
  const consoleErrors = []
  const requests = []
  page.on('pageerror', (err) => errors.push(err.message))
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text())
  })
  page.on('request', (req) => requests.push(req.url()))
  if (clock) await page.clock.install()
  await page.addInitScript(installMockHost, config)
  await page.goto(baseURL + hash)
  return { page, errors, consoleErrors, requests }
}

export const mockCalls = (page, method) =>
  page.evaluate((m) => window.__mock.calls.filter((c) => c.method === m).map((c) => c.args), method)

export const mockWindowOps = (page) => page.evaluate(() => window.__mock.windowOps)

export const emit = (page, name, ...data) => page.evaluate(([n, d]) => window.__mockEmit(n, ...d), [name, data])
