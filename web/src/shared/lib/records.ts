// The account, shop and subscription records the native commands answer with (field names as the
// panel sends them). The native half declares them and checks them; the page's names for them are
// the generated ones (commands.gen.ts), so a screen reads exactly what the native half writes.
export type {
  CouponCheckResult as CouponCheck,
  GiftCardResult,
  InviteCode,
  InviteData,
  InviteStat,
  Notice,
  OrderDetail,
  PaymentMethod,
  Plan,
  TrafficLog,
  User,
} from '../../commands.gen';

export type PricePeriod =
  | 'month_price'
  | 'quarter_price'
  | 'half_year_price'
  | 'year_price'
  | 'two_year_price'
  | 'three_year_price'
  | 'onetime_price'
  | 'reset_price';

export interface CheckoutResult {
  payment_type: 'redirect' | 'qrcode' | null;
  data: string | boolean | null;
}

/** Payload of "cache_updated": the key and the fresh records. */
export interface CacheUpdated {
  key: 'plans' | 'orders' | 'payment_methods' | 'traffic_log' | 'invite_info';
  data: unknown;
}
