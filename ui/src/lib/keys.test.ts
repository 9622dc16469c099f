import { expect, it } from "vitest";
import { keyAction } from "./keys";
import type { KeyAction } from "./keys";

const press = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

it.each<[string, ReturnType<typeof press>, boolean, KeyAction]>([
  ["Ctrl+O chooses videos", press("o", { ctrlKey: true }), false, "choose-videos"],
  ["so does ⌘O", press("o", { metaKey: true }), false, "choose-videos"],
  ["and Ctrl+O with Caps Lock", press("O", { ctrlKey: true }), false, "choose-videos"],
  ["Ctrl+A selects nothing of the window", press("a", { ctrlKey: true }), false, "no-select-all"],
  ["Ctrl+A in a field selects its text", press("a", { ctrlKey: true }), true, null],
  ["Ctrl+Shift+O is another key", press("O", { ctrlKey: true, shiftKey: true }), false, null],
  ["O alone is typing", press("o"), false, null],
  ["Ctrl+C copies as ever", press("c", { ctrlKey: true }), false, null],
])("%s", (_, key, inField, action) => {
  expect(keyAction(key, inField)).toBe(action);
});
