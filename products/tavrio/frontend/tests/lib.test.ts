import { describe, expect, it, vi } from 'vitest'
import { paymentButtonText, remainingText } from '@/lib/remainingTime'
import { parseFAQText } from '@/lib/faqLinks'
import { codeWarning, filterCode, isValidCode, isValidEmail, resendText } from '@/lib/signIn'
import { clampPercent, showsBar, stageLabel } from '@/lib/stages'
import { markOffered, offeredRecently } from '@/lib/updateOffer'
import { supportChatAddress } from '@/lib/supportChat'
import { apiErrorCode } from '@/lib/errors'
import { isExpired, isPremiumActive, isTrial } from '@/lib/subscription'
import {
  CAUSE_DELETED,
  CAUSE_DEVICE_LIMIT,
  CAUSE_INACTIVE,
  CAUSE_RIGHTS,
  CAUSE_SEE_LOG,
  CAUSE_UNREACHABLE,
  connectFailureCause,
} from '@/lib/connectFailure'
import { stateAfterPoll } from '@/lib/vpnStatus'

const NOW = Date.parse('2026-03-01T12:00:00Z')
const MIN = 60_000
const HOUR = 60 * MIN
const DAY = 24 * HOUR
const at = (ms: number) => new Date(NOW + ms).toISOString()

describe('remaining subscription time', () => {
  it.each([
    ['1 day 3 h 20 min ahead', at(DAY + 3 * HOUR + 20 * MIN), 'Осталось 1 дн 3 ч', 'Продлить Premium'],
    ['2 h 5 min ahead', at(2 * HOUR + 5 * MIN), 'Осталось 2 ч 5 мин', 'Продлить Premium'],
    ['59 s ahead', at(59_000), 'Осталось 0 мин', 'Продлить Premium'],
    ['59 min 59 s ahead rounds down', at(HOUR - 1000), 'Осталось 59 мин', 'Продлить Premium'],
    ['exactly one hour', at(HOUR), 'Осталось 1 ч 0 мин', 'Продлить Premium'],
    ['exactly one day', at(DAY), 'Осталось 1 дн 0 ч', 'Продлить Premium'],
    ['40 days', at(40 * DAY + 5 * HOUR), 'Осталось 40 дн 5 ч', 'Продлить Premium'],
    ['now', at(0), 'Подписка кончилась', 'Посмотреть тарифы'],
    ['in the past', at(-DAY), 'Подписка кончилась', 'Посмотреть тарифы'],
    ['empty', '', 'Подписка кончилась', 'Посмотреть тарифы'],
    ['not a date', 'soon', 'Подписка кончилась', 'Посмотреть тарифы'],
  ])('%s', (_name, paidUntil, text, button) => {
    expect(remainingText(paidUntil, NOW)).toBe(text)
    expect(paymentButtonText(paidUntil, NOW)).toBe(button)
  })
})

describe('subscription state', () => {
  it.each([
    // status, paid_until offset (null = empty), trial, expired, premium
    ['trial', DAY, true, false, false],
    ['trial_expired', -DAY, true, true, false],
    ['paid', DAY, false, false, true],
    ['paid', -1000, false, true, false],
    ['paid', null, false, true, false],
    ['blocked', DAY, false, false, false],
  ] as const)('%s with paid_until %s', (status, offset, trial, expired, premium) => {
    const user = { simplified_status: status, paid_until: offset === null ? '' : at(offset) }
    expect(isTrial(user)).toBe(trial)
    expect(isExpired(user, NOW)).toBe(expired)
    expect(isPremiumActive(user, NOW)).toBe(premium)
  })
})

describe('FAQ link recognition', () => {
  it.each([
    ['plain text', 'Просто текст', [{ kind: 'text', text: 'Просто текст' }]],
    [
      'label with address',
      'См. [инструкцию](https://example.org/a?b=1) тут',
      [
        { kind: 'text', text: 'См. ' },
        { kind: 'link', text: 'инструкцию', url: 'https://example.org/a?b=1' },
        { kind: 'text', text: ' тут' },
      ],
    ],
    [
      'bare address before a full stop',
      'Откройте https://example.org/x.',
      [
        { kind: 'text', text: 'Откройте ' },
        { kind: 'link', text: 'https://example.org/x', url: 'https://example.org/x' },
        { kind: 'text', text: '.' },
      ],
    ],
    [
      'bare address with several trailing marks',
      'http://a.example/?q=1!?',
      [
        { kind: 'link', text: 'http://a.example/?q=1', url: 'http://a.example/?q=1' },
        { kind: 'text', text: '!?' },
      ],
    ],
    [
      'bare address inside parentheses stops at the bracket',
      '(https://example.org/p)',
      [
        { kind: 'text', text: '(' },
        { kind: 'link', text: 'https://example.org/p', url: 'https://example.org/p' },
        { kind: 'text', text: ')' },
      ],
    ],
    [
      'label followed by a non-web address stays text',
      '[почта](mailto:a@b.c)',
      [{ kind: 'text', text: '[почта](mailto:a@b.c)' }],
    ],
    [
      'label and address separated by a blank are not a pair',
      '[сайт] (https://example.org)',
      [
        { kind: 'text', text: '[сайт] (' },
        { kind: 'link', text: 'https://example.org', url: 'https://example.org' },
        { kind: 'text', text: ')' },
      ],
    ],
    ['scheme alone is not an address', 'https://', [{ kind: 'text', text: 'https://' }]],
    [
      'line breaks are kept, stop at quote',
      'a\nhttps://e.org/"x"',
      [
        { kind: 'text', text: 'a\n' },
        { kind: 'link', text: 'https://e.org/', url: 'https://e.org/' },
        { kind: 'text', text: '"x"' },
      ],
    ],
    [
      'javascript scheme is never a link',
      '[x](javascript:alert(1)) ftp://e.org',
      [{ kind: 'text', text: '[x](javascript:alert(1)) ftp://e.org' }],
    ],
  ])('%s', (_name, text, pieces) => {
    expect(parseFAQText(text)).toEqual(pieces)
  })
})

describe('sign-in input rules', () => {
  it.each([
    ['anna@example.org', true],
    ['a.b+c_d%e-f@sub-domain.example.ru', true],
    ['anna@example', false],
    ['anna@example.r', false],
    ['anna@example.r1', false],
    ['anna@.ru', false],
    ['anna example@x.ru', false],
    ['', false],
    [' anna@example.org', false],
  ])('e-mail %j valid=%s', (email, valid) => {
    expect(isValidEmail(email)).toBe(valid)
  })

  it.each([
    // typed, kept, valid, warning
    ['12a3', '123', false, 'Код слишком короткий. Длина кода минимум 4 символа'],
    ['1', '1', false, 'Код слишком короткий. Длина кода минимум 4 символа'],
    ['1234', '1234', true, ''],
    [' 12-34 ', '1234', true, ''],
    ['12345', '12345', false, 'Код слишком длинный. Длина кода 4 символа'],
    ['абв', '', false, ''],
    ['١٢٣٤', '', false, ''],
  ])('code typed %j', (typed, kept, valid, warning) => {
    const code = filterCode(typed)
    expect(code).toBe(kept)
    expect(isValidCode(code)).toBe(valid)
    expect(codeWarning(code)).toBe(warning)
  })

  it.each([
    [0, 'секунд'],
    [1, 'секунду'],
    [2, 'секунды'],
    [5, 'секунд'],
    [11, 'секунд'],
    [21, 'секунду'],
    [22, 'секунды'],
    [25, 'секунд'],
    [38, 'секунд'],
    [111, 'секунд'],
  ])('resend countdown at %i reads "через %i %s"', (n, word) => {
    expect(resendText(false, n)).toBe(`Отправить код повторно через ${n} ${word}`)
  })

  it('resend button text once allowed', () => {
    expect(resendText(true, 0)).toBe('Отправить код повторно')
  })
})

describe('install overlay stages', () => {
  it.each([
    ['download', 'Скачиваем'],
    ['extract', 'Распаковываем'],
    ['apply', 'Устанавливаем'],
    ['copy', 'Устанавливаем'],
    ['finalize', 'Почти готово'],
    ['verify', 'verify'],
    ['toString', 'toString'],
  ])('%s -> %s', (stage, label) => {
    expect(stageLabel(stage)).toBe(label)
  })

  it.each([
    [0, 0, true],
    [42.5, 42.5, true],
    [100, 100, true],
    [150, 100, false],
    [-5, 0, false],
    [NaN, 0, false],
  ])('percent %s is shown as %s, bar=%s', (percent, shown, bar) => {
    expect(clampPercent(percent)).toBe(shown)
    expect(showsBar(percent)).toBe(bar)
  })
})

describe('optional update offer timing', () => {
  it('is not offered again for 24 hours, but another version is', () => {
    vi.useFakeTimers()
    vi.setSystemTime(NOW)
    expect(offeredRecently('2.0.1')).toBe(false)
    markOffered('2.0.1')
    expect(localStorage.getItem('available_update_shown:2.0.1')).toBe(String(NOW))
    vi.setSystemTime(NOW + DAY - 1)
    expect(offeredRecently('2.0.1')).toBe(true)
    expect(offeredRecently('2.0.2')).toBe(false)
    vi.setSystemTime(NOW + DAY)
    expect(offeredRecently('2.0.1')).toBe(false)
  })

  it('treats an unreadable stored time as not shown', () => {
    localStorage.setItem('available_update_shown:3.0', 'garbage')
    expect(offeredRecently('3.0')).toBe(false)
  })
})

describe('support chat address', () => {
  it('appends the form-encoded facts in order', () => {
    const url = supportChatAddress('https://chat.example.org/c', 'a b+c@example.org', {
      public_request_id: 'r',
      device_id: 'dev&1',
      client_ip: '10.0.0.2',
      server_ip: '',
    })
    expect(url).toBe('https://chat.example.org/c?email=a+b%2Bc%40example.org&deviceId=dev%261&clientIp=10.0.0.2&serverIp=')
  })
})

describe('backend error codes', () => {
  it.each([
    ['API Error [no_active_key]: Нет ключа', 'no_active_key'],
    ['failed to execute request: API Error [change_server_limit_exceeded]: x', 'change_server_limit_exceeded'],
    ['API error (status 502): <html>', ''],
    ['boom', ''],
  ])('%s', (text, code) => {
    expect(apiErrorCode(new Error(text))).toBe(code)
  })

  it('reads the code of an error record', () => {
    expect(apiErrorCode({ code: 'no_active_key', localized_message: '' })).toBe('no_active_key')
  })
})

describe('connect failure cause', () => {
  it.each([
    ['key_limit_exceeded', CAUSE_DEVICE_LIMIT],
    ['key_limit_exceeded:vpn-key-1', CAUSE_DEVICE_LIMIT],
    ['request_deleted', CAUSE_DELETED],
    ['API Error [blocked]: Подписка заблокирована', CAUSE_INACTIVE],
    ['request is not a trial or paid', CAUSE_INACTIVE],
    ['administrator privileges required to start tunnel', CAUSE_RIGHTS],
    ['failed to start tunnel: TUNSETIFF: Operation not permitted', CAUSE_RIGHTS],
    ['needs CAP_NET_ADMIN', CAUSE_RIGHTS],
    ['failed to execute request: Get "https://api.example/x": Could not connect to server', CAUSE_UNREACHABLE],
    ['failed to execute request: Get "https://api.example/x": context deadline exceeded', CAUSE_UNREACHABLE],
    ['API error (status 502): <html>Bad Gateway</html>', CAUSE_UNREACHABLE],
    ['failed to read response body: unexpected EOF', CAUSE_UNREACHABLE],
    // The backend answered with a code no rule names: its own message is the cause.
    ['API Error [request_not_found]: Подписка не найдена', 'Ответ сервера: Подписка не найдена.'],
    ['failed to execute request: API Error [change_server_limit_exceeded]: Лимит смены сервера!', 'Ответ сервера: Лимит смены сервера!'],
    ['API Error [request_not_found]:  ', CAUSE_SEE_LOG],
    ['tunnel managers are not initialized', CAUSE_SEE_LOG],
    ['received empty tunnel config', CAUSE_SEE_LOG],
    ['', CAUSE_SEE_LOG],
  ])('%j', (text, cause) => {
    expect(connectFailureCause(text)).toBe(cause)
  })
})

describe('toggle state after a status poll', () => {
  it.each([
    // current, core says, own call running, shown
    ['connected', 'connected', null, 'connected'],
    ['disconnected', 'connected', null, 'connected'],
    ['error', 'connected', null, 'connected'],
    ['connecting', 'connected', 'connect', 'connected'],
    ['disconnecting', 'connected', 'disconnect', 'disconnecting'],
    ['blocked', 'connected', null, 'connected'],
    ['connected', 'disconnected', null, 'disconnected'],
    ['connecting', 'disconnected', 'connect', 'connecting'],
    ['connecting', 'disconnected', null, 'disconnected'],
    ['error', 'disconnected', null, 'disconnected'],
    ['connected', 'connecting', null, 'connecting'],
    ['disconnected', 'connecting', null, 'connecting'],
    ['disconnecting', 'connecting', 'disconnect', 'disconnecting'],
    ['connected', 'error', null, 'error'],
    ['connecting', 'error', null, 'error'],
    ['connecting', 'error', 'connect', 'connecting'],
    ['disconnected', 'error', null, 'disconnected'],
    ['blocked', 'error', null, 'error'],
    ['connected', 'unknown', null, 'connected'],
    ['connected', null, null, 'connected'],
  ] as const)('%s, core %j, pending %j -> %s', (current, status, pending, shown) => {
    expect(stateAfterPoll(current, status, pending)).toBe(shown)
  })
})
