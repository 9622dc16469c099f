import { expect, it } from "vitest";
import { cannotPlayText, mediaErrorReason } from "./sourceVideo";

it.each<[string, { code: number; message: string } | null, string]>([
  ["undecodable", { code: 3, message: "" }, "it could not be decoded"],
  ["unsupported, in WebKit's words too", { code: 4, message: "Unsupported source type" },
    "it is not a video this machine can play (Unsupported source type)"],
  ["unreadable", { code: 2, message: " " }, "it could not be read"],
  ["an unknown code", { code: 9, message: "" }, "it could not be loaded"],
  ["no error at all", null, "it could not be loaded"],
])("%s", (_, error, reason) => {
  expect(mediaErrorReason(error)).toBe(reason);
});

it("says what cannot be done, then why", () => {
  expect(cannotPlayText("it could not be decoded")).toBe("This video cannot be played here: it could not be decoded");
});
