#!/usr/bin/env bash
# An independent implementation of the configuration cipher and the host envelope with the
# openssl command line only, used by the tests to check the C++ ciphers both ways.
#
#   openssl_crosscheck.sh config-decrypt MATERIAL FILE         prints the plain text
#   openssl_crosscheck.sh config-encrypt MATERIAL PLAINFILE    prints the file's text
#   openssl_crosscheck.sh envelope-open  MATERIAL HOSTKEY FILE prints the JSON
#   openssl_crosscheck.sh envelope-seal  MATERIAL HOSTKEY I J K JSONFILE   prints the envelope
#
# MATERIAL is a key-material file (tools/keygen); I J K are component indexes 0-255.
set -euo pipefail

tohex() { od -An -v -tx1 | tr -d ' \n' | tr 'a-f' 'A-F'; }
frombin() { local h="$1" out="" i; for ((i = 0; i < ${#h}; i += 2)); do out+="\\x${h:i:2}"; done; printf '%b' "$out"; }
field() { sed -n "s/.*\"$2\": *\"\\([0-9A-Fa-f]*\\)\".*/\\1/p" "$1" | tr 'a-f' 'A-F'; }
xorhex() {  # the XOR of two hex texts, as long as the shorter
  local a="$1" b="$2" n i out=""
  n=$(( ${#a} < ${#b} ? ${#a} : ${#b} ))
  for ((i = 0; i < n; i += 2)); do out+=$(printf '%02X' $(( 0x${a:i:2} ^ 0x${b:i:2} ))); done
  echo "$out"
}
zeropad() {  # stdin to stdout, zero bytes up to a multiple of 8
  local tmp; tmp=$(mktemp); cat > "$tmp"
  local size rem; size=$(wc -c < "$tmp"); rem=$(( size % 8 ))
  cat "$tmp"; if (( rem != 0 )); then head -c $(( 8 - rem )) /dev/zero; fi
  rm -f "$tmp"
}
ede3() { openssl enc "$1" -des-ede3 -K "$2" -nopad; }  # ECB, whole blocks

component() {  # component $2 of the material $1
  local tk table
  tk=$(field "$1" table_key); table=$(field "$1" key_table)
  frombin "$table" | ede3 -d "$tk$tk$tk" | tail -c +$(( $2 * 16 + 1 )) | head -c 16 | tohex
}
md5key() { local d; d=$(frombin "$1" | openssl dgst -md5 -binary | tohex); echo "$d${d:0:16}"; }
sha256key() { frombin "$1" | openssl dgst -sha256 -binary | tohex | cut -c1-48; }
configkey() {
  xorhex "$(xorhex "$(component "$1" 1)" "$(component "$1" 2)")" "$(component "$1" 3)"
}
trimnul() { tr -d '\000'; }  # the texts here hold no NUL inside

cmd="$1"; shift
case "$cmd" in
  config-decrypt)
    k=$(md5key "$(configkey "$1")")
    openssl base64 -d -A < "$2" | ede3 -d "$k" | trimnul ;;
  config-encrypt)
    k=$(md5key "$(configkey "$1")")
    zeropad < "$2" | ede3 -e "$k" | openssl base64 -A ;;
  envelope-open)
    env=$(cat "$3")
    i=$(( 16#${env:0:2} )); j=$(( 16#${env:2:2} )); l=$(( 16#${env:4:2} ))
    r=$(xorhex "$(xorhex "$(component "$1" $i)" "$(component "$1" $j)")" "$(component "$1" $l)")
    k=$(sha256key "$(xorhex "${2:0:32}" "$r")")
    printf '%s' "${env:6}" | openssl base64 -d -A | ede3 -d "$k" | trimnul ;;
  envelope-seal)
    r=$(xorhex "$(xorhex "$(component "$1" "$3")" "$(component "$1" "$4")")" "$(component "$1" "$5")")
    k=$(sha256key "$(xorhex "${2:0:32}" "$r")")
    printf '%02X%02X%02X' "$3" "$4" "$5"
    zeropad < "$6" | ede3 -e "$k" | openssl base64 -A ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
