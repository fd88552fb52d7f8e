export const OrderStatus = {
  Pending: 0,
  Paid: 1,
  Cancelled: 2,
  Completed: 3,
  Redeemed: 4,
} as const;

export type OrderStatusCode = (typeof OrderStatus)[keyof typeof OrderStatus];
