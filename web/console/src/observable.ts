// A value that components watch: set() notifies only when the value changes (by identity), and
// a component that reads it through useValue renders again only then.
import { useEffect, useReducer } from 'preact/hooks';

type Listener = () => void;

export class Observable<T> {
  private value: T;
  private readonly listeners = new Set<Listener>();

  constructor(initial: T) {
    this.value = initial;
  }

  get(): T {
    return this.value;
  }

  set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    this.notify();
  }

  update(fn: (current: T) => T): void {
    this.set(fn(this.value));
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected notify(): void {
    for (const l of [...this.listeners]) l();
  }
}

export function useValue<T>(source: Observable<T>): T {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const value = source.get();
  useEffect(() => {
    const unsubscribe = source.subscribe(() => rerender(0));
    // A change between this render and the subscription would otherwise be missed.
    if (!Object.is(source.get(), value)) rerender(0);
    return unsubscribe;
  }, [source]);
  return value;
}
