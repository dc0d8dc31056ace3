#!/usr/bin/env bash
# Installs what the document bench needs beyond the build: the Python libraries that write
# its corpus, Debian's recoll (the baseline it is measured against, with the helpers recoll
# uses for PDFs and office files) and zzuf (which mutates the hostile files). Only the
# benches need these; the build and the tests do not.
set -euo pipefail
packages=(python3-docx python3-openpyxl python3-reportlab python3-odf python3-ezdxf
          recollcmd python3-recoll python3-lxml poppler-utils unrtf zzuf time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
