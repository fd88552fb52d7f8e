// Page-wide bus that tells the node list to reload (after a subscription download, an account
// update or a payment).
type Listener = () => void;
const listeners = new Set<Listener>();

export const subscriptionEvents = {
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  },
  emit(): void {
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch (err) {
        console.error('[subscriptionEvents] listener threw', err);
      }
    }
  },
};
