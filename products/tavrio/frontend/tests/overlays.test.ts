import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { getActivePinia } from 'pinia'
import InstallOverlay from '@/components/InstallOverlay.vue'
import RequiredUpdateCard from '@/components/RequiredUpdateCard.vue'
import NotificationLayer from '@/components/NotificationLayer.vue'
import { startApp } from '@/composables/useStartup'
import { useNotificationsStore } from '@/stores/notifications'
import { useProgressStore } from '@/stores/progress'
import { fake } from './support/fakeBridge'

function mountLayers() {
  const plugins = [getActivePinia()!]
  const overlay = mount(InstallOverlay, { attachTo: document.body, global: { plugins } })
  const card = mount(RequiredUpdateCard, { attachTo: document.body, global: { plugins } })
  const notes = mount(NotificationLayer, { attachTo: document.body, global: { plugins } })
  return {
    overlay,
    text: () => document.querySelector('[data-test=install-overlay]')?.textContent ?? '',
    unmount: () => [overlay, card, notes].forEach((w) => w.unmount()),
  }
}

const q = (sel: string) => document.querySelector<HTMLElement>(sel)

describe('install flow', () => {
  it('shows the overlay and skips the normal start-up when an installation starts', async () => {
    fake.answer('StartInstallIfNeeded', true)
    const layers = mountLayers()
    await startApp()
    await flushPromises()
    expect(q('[data-test=stage]')!.textContent).toBe('Скачиваем Таврио')
    expect(q('[data-test=percent]')!.textContent).toBe('Загружено: 0%')
    expect(q('[data-test=bar]')).not.toBeNull()
    expect(fake.callsOf('LoadUserData')).toEqual([])
    expect(fake.callsOf('IsRequiredUpdate')).toEqual([])
    expect(fake.callsOf('CheckForUpdate')).toEqual([])
    layers.unmount()
  })

  it('keeps progress that arrives before the core answers that an installation started', async () => {
    // A fast installation can be nearly done before the call's answer is read.
    fake.answer('StartInstallIfNeeded', () => {
      fake.emit('update_progress', 'finalize', 60)
      return true
    })
    const layers = mountLayers()
    await startApp()
    await flushPromises()
    expect(q('[data-test=stage]')!.textContent).toBe('Почти готово Таврио')
    layers.unmount()
  })

  it.each([
    ['extract', 150, 'Распаковываем Таврио', 'Загружено: 100%', false],
    ['apply', 42, 'Устанавливаем Таврио', 'Загружено: 42%', true],
    ['finalize', -1, 'Почти готово Таврио', 'Загружено: 0%', false],
    ['verify', 100, 'verify Таврио', 'Загружено: 100%', true],
  ])('progress %s %d', async (stage, percent, label, line, bar) => {
    fake.answer('StartInstallIfNeeded', false)
    const layers = mountLayers()
    await startApp()
    fake.emit('update_progress', stage, percent)
    await flushPromises()
    expect(q('[data-test=stage]')!.textContent).toBe(label)
    expect(q('[data-test=percent]')!.textContent).toBe(line)
    expect(q('[data-test=bar]') !== null).toBe(bar)
    expect(q('[data-test=spinner]') !== null).toBe(!bar)
    layers.unmount()
  })

  it('shows the error view and retries the install attempt', async () => {
    fake.answer('StartInstallIfNeeded', true)
    const layers = mountLayers()
    await startApp()
    fake.emit('install_error', 'copy failed: disk full')
    await flushPromises()
    expect(layers.text()).toContain('Ошибка установки')
    expect(layers.text()).toContain('Проверьте интернет-соединение и повторите')
    expect(layers.text()).not.toContain('disk full')
    q('[data-test=retry]')!.click()
    await flushPromises()
    expect(fake.callsOf('StartInstallIfNeeded')).toHaveLength(2)
    expect(q('[data-test=stage]')!.textContent).toBe('Скачиваем Таврио')
    layers.unmount()
  })

  it('runs the install attempt again when the network comes back', async () => {
    fake.answer('StartInstallIfNeeded', false)
    await startApp()
    window.dispatchEvent(new Event('online'))
    await flushPromises()
    expect(fake.callsOf('StartInstallIfNeeded')).toHaveLength(2)
  })
})

describe('update flow', () => {
  it('shows a forced update card that cannot be dismissed', async () => {
    fake.answer('StartInstallIfNeeded', false)
    fake.answer('IsRequiredUpdate', true)
    fake.answer('GetRequiredUpdateText', '')
    const layers = mountLayers()
    await startApp()
    await flushPromises()
    expect(fake.callsOf('GetRequiredUpdateText')).toEqual([['ru']])
    expect(fake.callsOf('CheckForUpdate')).toEqual([])
    const card = q('[data-test=required-update]')!
    expect(card.textContent).toContain('Обновите приложение')
    expect(card.textContent).toContain('Требуется обновить версию приложения')
    q('[data-test=backdrop]')!.click()
    document.querySelector('[role=alertdialog]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(q('[data-test=required-update]')).not.toBeNull()
    q('[data-test=required-update-button]')!.click()
    await flushPromises()
    expect(fake.callsOf('ApplyRequiredUpdate')).toHaveLength(1)
    expect(q('[data-test=stage]')!.textContent).toBe('Скачиваем Таврио')
    // After a failure the retry runs the update again, not the install attempt.
    fake.emit('install_error', 'x')
    await flushPromises()
    q('[data-test=retry]')!.click()
    await flushPromises()
    expect(fake.callsOf('ApplyRequiredUpdate')).toHaveLength(2)
    expect(fake.callsOf('StartInstallIfNeeded')).toHaveLength(1)
    layers.unmount()
  })

  it('uses the core text of a forced update when there is one', async () => {
    fake.answer('IsRequiredUpdate', true)
    fake.answer('GetRequiredUpdateText', 'Срочно обновитесь')
    await startApp()
    expect(useProgressStore().card?.subtitle).toBe('Срочно обновитесь')
  })

  it('offers an optional update once per 24 hours per version', async () => {
    vi.useFakeTimers()
    const start = Date.parse('2026-05-01T08:00:00Z')
    vi.setSystemTime(start)
    fake.answer('IsRequiredUpdate', false)
    fake.answer('CheckForUpdate', '2.0.1')
    fake.answer('GetAvailableUpdateText', '')
    await startApp()
    const notes = useNotificationsStore()
    expect(notes.blocking.map((n) => [n.message, n.primaryLabel, n.secondaryLabel, n.duration])).toEqual([
      ['Доступна новая версия приложения. Нажмите, чтобы загрузить.', 'Обновить', 'Позже', 0],
    ])
    expect(localStorage.getItem('available_update_shown:2.0.1')).toBe(String(start))
    notes.clear()

    vi.setSystemTime(start + 23 * 3600_000)
    await startApp()
    expect(notes.blocking).toEqual([])
    fake.answer('CheckForUpdate', '2.0.2')
    await startApp()
    expect(notes.blocking).toHaveLength(1)
    notes.clear()

    fake.answer('CheckForUpdate', '2.0.1')
    vi.setSystemTime(start + 24 * 3600_000)
    await startApp()
    expect(notes.blocking).toHaveLength(1)
  })

  it('applies the optional update from the offer', async () => {
    fake.answer('CheckForUpdate', '2.0.1')
    fake.answer('GetAvailableUpdateText', 'Новая версия 2.0.1')
    const layers = mountLayers()
    await startApp()
    await flushPromises()
    expect(q('[data-test=blocking-card]')!.textContent).toContain('Новая версия 2.0.1')
    q('[data-test=card-primary]')!.click()
    await flushPromises()
    expect(fake.callsOf('ApplyUpdate')).toHaveLength(1)
    expect(q('[data-test=install-overlay]')).not.toBeNull()
    layers.unmount()
  })

  it.each([
    ['no version', () => fake.answer('CheckForUpdate', '')],
    ['a failing check', () => fake.fail('CheckForUpdate', 'offline')],
    ['a failing forced-update query', () => fake.fail('IsRequiredUpdate', 'offline')],
  ])('offers nothing on %s', async (_n, arrange) => {
    arrange()
    await startApp()
    expect(useNotificationsStore().items).toEqual([])
    expect(useProgressStore().card).toBeNull()
    expect(fake.callsOf('GetAvailableUpdateText')).toEqual([])
  })
})
