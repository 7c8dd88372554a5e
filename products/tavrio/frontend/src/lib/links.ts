/** The product's Telegram channel, shown in the profile's footer. */
export const TELEGRAM_CHANNEL_URL = 'https://t.me/tavrio_vpn'

export const PRODUCT_NAME = 'Таврио'
