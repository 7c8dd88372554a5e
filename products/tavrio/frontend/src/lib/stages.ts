const stageLabels: Record<string, string> = {
  download: 'Скачиваем',
  extract: 'Распаковываем',
  apply: 'Устанавливаем',
  copy: 'Устанавливаем',
  finalize: 'Почти готово',
}

/** The install overlay's word for a progress stage; unknown stages are shown as they are. */
export function stageLabel(stage: string): string {
  return Object.hasOwn(stageLabels, stage) ? (stageLabels[stage] ?? stage) : stage
}

export function clampPercent(percent: number): number {
  if (!Number.isFinite(percent)) return 0
  return Math.min(100, Math.max(0, percent))
}

/** The bar is drawn only for a reported percent within 0..100; otherwise a spinner. */
export function showsBar(percent: number): boolean {
  return Number.isFinite(percent) && percent >= 0 && percent <= 100
}
