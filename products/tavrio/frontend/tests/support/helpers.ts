import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, type Pinia } from 'pinia'
import { getActivePinia } from 'pinia'
import { createRouter, createMemoryHistory, type Router } from 'vue-router'
import type { Component } from 'vue'
import type { UserData } from '@/bridge/types'
import { routes } from '@/router'

export const HOUR = 3600_000
export const DAY = 24 * HOUR

export function userRecord(over: Partial<UserData> = {}): UserData {
  return {
    email: 'anna@example.org',
    public_request_id: 'req-1',
    simplified_status: 'paid',
    paid_until: new Date(Date.now() + 30 * DAY).toISOString(),
    payment_link: 'https://pay.example.org/p',
    is_brand_new: false,
    ...over,
  }
}

/** A backend request record as CheckOTPCode / GetRequest return it inside data.request. */
export function requestRecord(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    public_request_id: 'req-1',
    simplified_status: 'paid',
    paid_until: new Date(Date.now() + 30 * DAY).toISOString(),
    payment_link: 'https://pay.example.org/p',
    alias: null,
    is_brand_new: false,
    user: { email: 'anna@example.org' },
    ...over,
  }
}

export function testRouter(): Router {
  return createRouter({ history: createMemoryHistory(), routes })
}

/** Mounts a component with the active Pinia and a memory router at the given path. */
export async function mountAt(component: Component, path: string): Promise<{ wrapper: VueWrapper; router: Router }> {
  const router = testRouter()
  await router.push(path)
  await router.isReady()
  const pinia: Pinia = getActivePinia() ?? createPinia()
  const wrapper = mount(component, { attachTo: document.body, global: { plugins: [pinia, router] } })
  await flushPromises()
  return { wrapper, router }
}
