// The real bridge module (the rest of the suite replaces it with a fake).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

type BridgeModule = typeof import('@/bridge/bridge')

async function freshBridge(): Promise<BridgeModule> {
  vi.resetModules()
  return vi.importActual<BridgeModule>('@/bridge/bridge')
}

describe('bridge over the WebKit message channel', () => {
  let posted: string[]

  beforeEach(() => {
    posted = []
    window.webkit = { messageHandlers: { tavrio: { postMessage: (m: string) => void posted.push(m) } } }
  })
  afterEach(() => {
    delete window.webkit
    delete window.__tavrioNative
  })

  it('posts calls as JSON text and settles them by id', async () => {
    const bridge = await freshBridge()
    const first = bridge.call('GetAWGStatus')
    const second = bridge.call('UpdateSetting', 'vpn_type', 'awg')
    expect(posted.map((p) => JSON.parse(p))).toEqual([
      { kind: 'call', id: 1, method: 'GetAWGStatus', args: [] },
      { kind: 'call', id: 2, method: 'UpdateSetting', args: ['vpn_type', 'awg'] },
    ])
    window.__tavrioNative!.reject(2, 'invalid value "x" for setting "vpn_type"')
    window.__tavrioNative!.resolve(1, 'connected')
    window.__tavrioNative!.resolve(1, 'late duplicate is ignored')
    await expect(first).resolves.toBe('connected')
    await expect(second).rejects.toMatchObject({ name: 'BridgeError', message: 'invalid value "x" for setting "vpn_type"' })
  })

  it('delivers events to listeners until they are removed', async () => {
    const bridge = await freshBridge()
    const seen: unknown[][] = []
    bridge.on('update_progress', (...d) => seen.push(d))
    bridge.on('update_progress', () => seen.push(['second']))
    window.__tavrioNative!.event('update_progress', ['extract', 40])
    window.__tavrioNative!.event('awg_blocked', [])
    bridge.off('update_progress')
    window.__tavrioNative!.event('update_progress', ['apply', 90])
    expect(seen).toEqual([['extract', 40], ['second']])
  })

  it('sends window operations and refuses addresses that are not web addresses', async () => {
    const bridge = await freshBridge()
    bridge.minimise()
    bridge.hide()
    bridge.startDrag()
    expect(bridge.openURL('https://pay.example.org/x')).toBe(true)
    expect(bridge.openURL('file:///etc/passwd')).toBe(false)
    expect(bridge.openURL('javascript:alert(1)')).toBe(false)
    expect(bridge.openURL('/relative')).toBe(false)
    expect(posted.map((p) => JSON.parse(p))).toEqual([
      { kind: 'window', op: 'minimise' },
      { kind: 'window', op: 'hide' },
      { kind: 'window', op: 'drag' },
      { kind: 'window', op: 'openURL', arg: 'https://pay.example.org/x' },
    ])
  })
})

describe('bridge over loopback HTTP', () => {
  let fetchMock: ReturnType<typeof vi.fn>
  interface FakeSource extends EventTarget {
    url: string
    onmessage: ((e: { data: string }) => void) | null
  }
  let sources: FakeSource[]

  beforeEach(() => {
    fetchMock = vi.fn()
    vi.stubGlobal('fetch', fetchMock)
    sources = []
    vi.stubGlobal(
      'EventSource',
      class extends EventTarget {
        onmessage: ((e: { data: string }) => void) | null = null
        constructor(public url: string) {
          super()
          sources.push(this)
        }
      },
    )
    window.history.replaceState(null, '', '/?token=tok123')
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    window.history.replaceState(null, '', '/')
  })

  const reply = (status: number, body: unknown) =>
    Promise.resolve(new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } }))

  it('posts the call with the token and maps results and errors', async () => {
    const bridge = await freshBridge()
    fetchMock.mockReturnValueOnce(reply(200, { result: { a: 1 } }))
    await expect(bridge.call('GetSystemInfo')).resolves.toEqual({ a: 1 })
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit]
    expect(url).toBe('/api/call')
    expect(init.method).toBe('POST')
    expect((init.headers as Record<string, string>)['X-Bridge-Token']).toBe('tok123')
    expect(JSON.parse(init.body as string)).toEqual({ method: 'GetSystemInfo', args: [] })

    fetchMock.mockReturnValueOnce(reply(200, { error: 'API client is not initialized' }))
    await expect(bridge.call('GetRequest', 'r')).rejects.toThrow('API client is not initialized')
    fetchMock.mockReturnValueOnce(reply(403, {}))
    await expect(bridge.call('GetRequest', 'r')).rejects.toThrow('HTTP 403')
    fetchMock.mockReturnValueOnce(reply(200, {}))
    await expect(bridge.call('DisconnectAWG')).resolves.toBeNull()
    fetchMock.mockReturnValueOnce(Promise.reject(new TypeError('Failed to fetch')))
    await expect(bridge.call('DisconnectAWG')).rejects.toThrow('Failed to fetch')
  })

  it('moves the token out of the page address at once, keeping the rest of it', async () => {
    window.history.replaceState(null, '', '/?lang=ru&token=tok456#/help')
    const bridge = await freshBridge()
    expect(window.location.search).toBe('?lang=ru')
    expect(window.location.hash).toBe('#/help')
    expect(window.location.href).not.toContain('tok456')
    fetchMock.mockImplementation(() => reply(200, { result: true }))
    await bridge.call('IsAWGConnected')
    const init = fetchMock.mock.calls[0]?.[1] as RequestInit
    expect((init.headers as Record<string, string>)['X-Bridge-Token']).toBe('tok456')
  })

  it('keeps the token for later page addresses without it', async () => {
    let bridge = await freshBridge()
    fetchMock.mockImplementation(() => reply(200, { result: true }))
    await bridge.call('IsAWGConnected')
    window.history.replaceState(null, '', '/#/dashboard')
    bridge = await freshBridge()
    await bridge.call('IsAWGConnected')
    const init = fetchMock.mock.calls[1]?.[1] as RequestInit
    expect((init.headers as Record<string, string>)['X-Bridge-Token']).toBe('tok123')
  })

  it('opens one event stream and dispatches its messages by name', async () => {
    const bridge = await freshBridge()
    const got: unknown[][] = []
    bridge.on('update_progress', (...d) => got.push(d))
    bridge.on('install_error', (...d) => got.push(['err', ...d]))
    expect(sources).toHaveLength(1)
    expect(sources[0]!.url).toBe('/api/events?token=tok123')
    const send = (data: string) => sources[0]!.onmessage?.({ data })
    send(JSON.stringify({ name: 'update_progress', data: ['download', 12] }))
    send('not json')
    send(JSON.stringify({ name: 'install_error', data: ['disk full'] }))
    expect(got).toEqual([['download', 12], ['err', 'disk full']])
  })

  describe('calls made while the event stream is connecting', () => {
    beforeEach(() => vi.useFakeTimers())
    afterEach(() => vi.useRealTimers())

    // The core hands events only to open streams: a call that starts work
    // must not reach it before the stream that reports the work is open.
    it.each([
      ['opens', (s: FakeSource) => s.dispatchEvent(new Event('open')), 0],
      ['fails', (s: FakeSource) => s.dispatchEvent(new Event('error')), 0],
      ['never answers', () => undefined, 3000],
    ])('are sent once the stream %s', async (_what, settle, waitMs) => {
      const bridge = await freshBridge()
      fetchMock.mockImplementation(() => reply(200, { result: true }))
      bridge.on('update_progress', () => undefined)
      const result = bridge.call('StartInstallIfNeeded')
      await vi.advanceTimersByTimeAsync(0)
      expect(fetchMock).not.toHaveBeenCalled()
      settle(sources[0]!)
      await vi.advanceTimersByTimeAsync(waitMs)
      await expect(result).resolves.toBe(true)
      expect(fetchMock).toHaveBeenCalledTimes(1)
      // Later calls do not wait again.
      await expect(bridge.call('IsAWGConnected')).resolves.toBe(true)
    })
  })
})
