import { call } from '@/bridge/bridge'
import { markOffered, offeredRecently } from '@/lib/updateOffer'
import { useNotificationsStore } from '@/stores/notifications'
import { useProgressStore } from '@/stores/progress'

/** Offers a forced or optional update once the page has started; failures end it quietly. */
export async function runUpdateFlow(): Promise<void> {
  const progress = useProgressStore()
  const notifications = useNotificationsStore()
  try {
    if ((await call<boolean>('IsRequiredUpdate')) === true) {
      const text = await call<string>('GetRequiredUpdateText', 'ru')
      const action = async () => {
        progress.start()
        try {
          await call('ApplyRequiredUpdate')
        } catch (err) {
          console.error('ApplyRequiredUpdate failed', err)
        }
      }
      progress.setRetry(action)
      progress.showCard({
        title: 'Обновите приложение',
        subtitle: text || 'Требуется обновить версию приложения',
        primaryLabel: 'Обновить',
        action,
      })
      return
    }
    const version = await call<string>('CheckForUpdate')
    if (!version || offeredRecently(version)) return
    const text = await call<string>('GetAvailableUpdateText', 'ru')
    const action = async () => {
      progress.start()
      try {
        await call('ApplyUpdate')
      } catch (err) {
        console.error('ApplyUpdate failed', err)
      }
    }
    progress.setRetry(action)
    notifications.add({
      message: text || 'Доступна новая версия приложения. Нажмите, чтобы загрузить.',
      mode: 'blocking',
      variant: 'neutral',
      duration: 0,
      primaryLabel: 'Обновить',
      secondaryLabel: 'Позже',
      action,
    })
    markOffered(version)
  } catch (err) {
    console.error('update check failed', err)
  }
}
