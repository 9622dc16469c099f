import { expect, it } from "vitest";
import { keyAction, menuMove } from "./keys";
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
  ["Ctrl+E opens the Export menu", press("e", { ctrlKey: true }), false, "export"],
  ["from a field too", press("e", { ctrlKey: true }), true, "export"],
  ["Ctrl+, opens the settings", press(",", { ctrlKey: true }), false, "settings"],
  ["a comma alone is typing", press(","), true, null],
  ["Ctrl+Q is the window's, not the page's", press("q", { ctrlKey: true }), false, null],
])("%s", (_, key, inField, action) => {
  expect(keyAction(key, inField)).toBe(action);
});

// [items, focused, key, where the focus goes]
it.each<[number, number, string, number | null]>([
  [3, -1, "ArrowDown", 0],
  [3, 0, "ArrowDown", 1],
  [3, 2, "ArrowDown", 0],
  [3, -1, "ArrowUp", 2],
  [3, 0, "ArrowUp", 2],
  [3, 2, "ArrowUp", 1],
  [3, 1, "Home", 0],
  [3, 1, "End", 2],
  [3, 1, "Enter", null],
  [0, -1, "ArrowDown", null],
])("in a menu of %i with item %i focused, %s goes to %s", (count, index, key, next) => {
  expect(menuMove(count, index, key)).toBe(next);
});
