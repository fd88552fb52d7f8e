// The account, shop and subscription records the native commands answer with (field names as the
// panel sends them). Screens read these; the native half is the one that checks them.

export interface User {
  email: string;
  transfer_enable: number;
  upload_traffic: number;
  download_traffic: number;
  expired_at: number | null;
  plan_id: number | null;
  balance: number;
  commission_balance: number;
  uuid: string;
  banned: boolean;
  subscribe_token?: string;
  subscribe_url: string;
  reset_day: number | null;
  plan_name?: string | null;
}

export type PricePeriod =
  | 'month_price'
  | 'quarter_price'
  | 'half_year_price'
  | 'year_price'
  | 'two_year_price'
  | 'three_year_price'
  | 'onetime_price'
  | 'reset_price';

export interface Plan {
  id: number;
  group_id: number | null;
  transfer_enable: number;
  name: string;
  show: boolean;
  sort: number | null;
  renew: boolean;
  content: string | null;
  month_price: number | null;
  quarter_price: number | null;
  half_year_price: number | null;
  year_price: number | null;
  two_year_price: number | null;
  three_year_price: number | null;
  onetime_price: number | null;
  reset_price: number | null;
  reset_traffic_method?: number | null;
  device_limit?: number | null;
  speed_limit?: number | null;
  capacity_limit?: number | null;
  created_at: number;
  updated_at: number;
}

export interface OrderDetail {
  trade_no: string;
  plan_id: number;
  plan: Plan | null;
  period: PricePeriod | string;
  status: number;
  total_amount: number;
  discount_amount?: number | null;
  balance_amount?: number | null;
  created_at: number;
  paid_at?: number | null;
}

export interface PaymentMethod {
  id: number;
  name: string;
  payment: string;
  icon: string | null;
  handling_fee_percent: number | null;
  handling_fee_fixed: number | null;
  sort?: number | null;
  enable?: boolean;
}

export interface CheckoutResult {
  payment_type: 'redirect' | 'qrcode' | null;
  data: string | boolean | null;
}

export interface CouponCheck {
  valid: boolean;
  name?: string | null;
  type?: number | null;
  value?: number | null;
  error?: string | null;
}

export interface GiftCardResult {
  success: boolean;
  type?: number | null;
  value?: number | null;
  error?: string | null;
}

export interface Notice {
  id: number;
  title: string;
  content: string;
  tags?: string[] | null;
  img_url?: string | null;
  show?: boolean;
  created_at: number;
  updated_at: number;
}

export interface TrafficLog {
  id?: number;
  user_id?: number;
  u: number;
  d: number;
  node_id?: number;
  rate: number | string;
  server_rate?: number | string;
  record_at: number;
  created_at?: number;
  updated_at?: number;
}

export interface InviteCode {
  id: number;
  user_id: number;
  code: string;
  status: number;
  pv: number;
  created_at: number;
  updated_at: number;
}

export interface InviteData {
  codes: InviteCode[];
  stat: {
    registered_users: number;
    valid_commission: number;
    pending_commission: number;
    commission_rate: number;
    available_commission: number;
  };
}

/** Payload of "cache_updated": the key and the fresh records. */
export interface CacheUpdated {
  key: 'plans' | 'orders' | 'payment_methods' | 'traffic_log' | 'invite_info';
  data: unknown;
}
