import { afterEach, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fake } from './fakeBridge'

vi.mock('@/bridge/bridge', () => import('./fakeBridge'))

beforeEach(() => {
  fake.reset()
  setActivePinia(createPinia())
  localStorage.clear()
  sessionStorage.clear()
})

afterEach(() => {
  vi.useRealTimers()
})
