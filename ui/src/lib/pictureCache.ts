// The pictures of the Recent list's rows, kept by path once read: a row
// scrolled out and back shows its picture at once. The least recently used
// go past `capacity`, each handed to `dispose`.

export class PictureCache<T> {
  readonly #kept = new Map<string, T>();
  readonly #reading = new Map<string, Promise<T>>();

  constructor(
    readonly capacity: number,
    readonly dispose: (value: T) => void,
  ) {}

  /** The picture of `path` if it is kept, which makes it the most recently used. */
  peek(path: string): T | undefined {
    const value = this.#kept.get(path);
    if (value !== undefined) {
      this.#kept.delete(path);
      this.#kept.set(path, value);
    }
    return value;
  }

  /** The picture of `path`, read by `read` unless it is kept or being read; a failed read is not kept. */
  get(path: string, read: () => Promise<T>): Promise<T> {
    const kept = this.peek(path);
    if (kept !== undefined) return Promise.resolve(kept);
    let reading = this.#reading.get(path);
    if (reading === undefined) {
      reading = read().finally(() => this.#reading.delete(path));
      this.#reading.set(path, reading);
      reading.then((value) => this.#keep(path, value), () => {});
    }
    return reading;
  }

  #keep(path: string, value: T): void {
    this.#kept.set(path, value);
    for (const [oldest, old] of this.#kept) {
      if (this.#kept.size <= this.capacity) break;
      this.#kept.delete(oldest);
      this.dispose(old);
    }
  }
}
