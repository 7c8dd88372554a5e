/** A date-time text as a Russian long date ("15 декабря 2026 г."); empty when it does not parse. */
export function russianLongDate(text: string | undefined | null): string {
  if (!text) return ''
  const t = Date.parse(text)
  if (Number.isNaN(t)) return ''
  return new Date(t).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' })
}
