// Page-wide bus for "take me to the shop" (a message's button, e.g. no servers to connect to):
// whichever signed-in screen is showing opens its shop.
type Listener = () => void;
const listeners = new Set<Listener>();

export const shopRequests = {
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  },
  /** Answers whether a screen took the request. */
  request(): boolean {
    for (const listener of [...listeners]) listener();
    return listeners.size > 0;
  },
};
