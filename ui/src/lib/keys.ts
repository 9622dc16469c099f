// The window's own keys: what a key press asks of the screen, if anything.

/** Ctrl+O: choose videos; Ctrl+A: nothing, outside a field one types in. */
export type KeyAction = "choose-videos" | "no-select-all" | null;

export function keyAction(key: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean },
                          inField: boolean): KeyAction {
  const command = (key.ctrlKey || key.metaKey) && !key.altKey && !key.shiftKey;
  if (!command) return null;
  const letter = key.key.toLowerCase();
  if (letter === "o") return "choose-videos";
  if (letter === "a" && !inField) return "no-select-all";
  return null;
}

/** Whether an element takes typed text, where Ctrl+A selects what is in it. */
export function isTextField(element: Element | null): boolean {
  if (element === null) return false;
  if (element instanceof HTMLTextAreaElement) return true;
  if (element instanceof HTMLInputElement) return !["button", "checkbox", "radio", "range", "submit"].includes(element.type);
  return (element as HTMLElement).isContentEditable === true;
}
