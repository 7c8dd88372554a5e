import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { call } from '@/bridge/bridge'
import type { BackendRequest, DefaultResponse, UserData } from '@/bridge/types'

/** undefined: not loaded yet; null: loaded, nobody signed in; a record: signed in. */
export type UserRecord = UserData | null | undefined

function fromRequest(req: BackendRequest): UserData {
  return {
    email: req.user?.email ?? '',
    public_request_id: req.public_request_id ?? '',
    simplified_status: req.simplified_status ?? '',
    paid_until: req.paid_until ?? '',
    payment_link: req.payment_link ?? '',
    alias: req.alias ?? null,
    is_brand_new: req.is_brand_new ?? false,
    auto_renewal: req.auto_renewal ?? null,
  }
}

export const useUserStore = defineStore('user', () => {
  const user = ref<UserRecord>(undefined)
  /** Set by the core's "awg_request_deleted" event; no screen reads it. */
  const requestDeleted = ref(false)

  const loaded = computed(() => user.value !== undefined)
  const signedIn = computed(() => !!user.value)

  async function load(): Promise<void> {
    try {
      const data = await call<UserData | null>('LoadUserData')
      if (data) user.value = data
      // Nothing stored: the user is known to be signed out, so the route
      // guards can decide. A failure leaves the record as it was.
      else if (user.value === undefined) user.value = null
    } catch (err) {
      console.error('LoadUserData failed', err)
    }
  }

  /** Stores a backend request record and makes it the user record; failures reach the caller. */
  async function save(req: BackendRequest): Promise<void> {
    await call('SaveUserData', req)
    user.value = fromRequest(req)
  }

  async function clear(): Promise<void> {
    await call('ClearUserData')
    user.value = undefined
  }

  async function refreshRequest(): Promise<void> {
    const id = user.value?.public_request_id
    if (!id) return
    try {
      const res = await call<DefaultResponse | null>('GetRequest', id)
      const req = res?.data?.request
      if (req) await save(req)
    } catch (err) {
      console.error('refresh request failed', err)
    }
  }

  return { user, requestDeleted, loaded, signedIn, load, save, clear, refreshRequest }
})
