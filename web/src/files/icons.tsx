// An icon for each kind of item, from its media type and name.
import { File, FileArchive, FileCode, FileHeadphone, FileImage, FileSpreadsheet, FileText, FileVideoCamera, Folder } from "lucide-preact";
import type { Node } from "./api";

const byType: [(mime: string, name: string) => boolean, typeof File][] = [
  [(m) => m.startsWith("image/"), FileImage],
  [(m, n) => m.startsWith("audio/") || n.endsWith(".ogg"), FileHeadphone],
  [(m) => m.startsWith("video/"), FileVideoCamera],
  [(m) => /zip|tar|gzip|x-7z|rar|compressed/.test(m), FileArchive],
  [(m) => /spreadsheet|excel|csv/.test(m), FileSpreadsheet],
  [(m) => /json|javascript|xml|x-sh|x-python|x-c/.test(m), FileCode],
  [(m) => m.startsWith("text/") || m === "application/pdf" || /document|msword|rtf/.test(m), FileText],
];

export function ItemIcon({ item }: { item: Node }) {
  const Icon =
    item.kind === "folder"
      ? Folder
      : (byType.find(([matches]) => matches((item.mime ?? "").toLowerCase(), item.name.toLowerCase()))?.[1] ?? File);
  return <Icon class="item-icon" size={20} aria-hidden="true" />;
}
