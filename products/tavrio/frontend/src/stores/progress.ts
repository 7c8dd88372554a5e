import { defineStore } from 'pinia'
import { ref } from 'vue'

export type RetryAction = () => void | Promise<void>

export interface RequiredUpdateCard {
  title: string
  subtitle: string
  primaryLabel: string
  image?: string
  action: RetryAction
}

/** The install/update progress tracker and the forced-update card. */
export const useProgressStore = defineStore('progress', () => {
  const active = ref(false)
  const error = ref(false)
  const stage = ref('download')
  const percent = ref(0)
  const card = ref<RequiredUpdateCard | null>(null)
  let retryAction: RetryAction | undefined

  function reset(): void {
    active.value = false
    error.value = false
    stage.value = 'download'
    percent.value = 0
  }

  function start(): void {
    active.value = true
    error.value = false
    stage.value = 'download'
    percent.value = 0
  }

  /** "update_progress" (stage, percent). */
  function progress(newStage: unknown, newPercent: unknown): void {
    active.value = true
    error.value = false
    stage.value = typeof newStage === 'string' ? newStage : String(newStage ?? '')
    percent.value = typeof newPercent === 'number' ? newPercent : Number(newPercent)
  }

  /** "install_error": the text is not shown. */
  function failed(): void {
    active.value = false
    error.value = true
  }

  /** The last flow that sets its action wins. */
  function setRetry(action: RetryAction): void {
    retryAction = action
  }

  async function retry(): Promise<void> {
    try {
      await retryAction?.()
    } catch (err) {
      console.error('retry failed', err)
    }
  }

  function showCard(c: RequiredUpdateCard): void {
    card.value = c
  }

  return { active, error, stage, percent, card, reset, start, progress, failed, setRetry, retry, showCard }
})
