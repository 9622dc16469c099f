// The window's own keys: what a key press asks of the screen, if anything.

/**
 * Ctrl+O: choose videos; Ctrl+E: the Export menu; Ctrl+,: the settings;
 * Ctrl+A: nothing, outside a field one types in. (Ctrl+Q is the shell's:
 * it asks, as closing the window does, while a job or an install runs.)
 */
export type KeyAction = "choose-videos" | "export" | "settings" | "no-select-all" | null;

export function keyAction(key: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean },
                          inField: boolean): KeyAction {
  const command = (key.ctrlKey || key.metaKey) && !key.altKey && !key.shiftKey;
  if (!command) return null;
  const letter = key.key.toLowerCase();
  if (letter === "o") return "choose-videos";
  if (letter === "e") return "export";
  if (letter === ",") return "settings";
  if (letter === "a" && !inField) return "no-select-all";
  return null;
}

/**
 * Where ↑ or ↓ (Home, End) moves in a menu of `count` items from `index`
 * (-1: none has the focus), round at its ends; null for another key.
 */
export function menuMove(count: number, index: number, key: string): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return index < 0 || index === count - 1 ? 0 : index + 1;
    case "ArrowUp":
      return index <= 0 ? count - 1 : index - 1;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** Whether an element takes typed text, where Ctrl+A selects what is in it. */
export function isTextField(element: Element | null): boolean {
  if (element === null) return false;
  if (element instanceof HTMLTextAreaElement) return true;
  if (element instanceof HTMLInputElement) return !["button", "checkbox", "radio", "range", "submit"].includes(element.type);
  return (element as HTMLElement).isContentEditable === true;
}
