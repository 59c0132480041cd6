#!/usr/bin/env bash
# Makes two small JAM bases with Debian's crashmail, so that the JAM tests can read bases
# that another JAM implementation wrote: packets made with crashwrite, tossed by crashmail.
#   make_crashmail_bases.sh DIR   (DIR new or empty)
# writes DIR/refecho (echo area, 5 messages: an odd count, so a reader that skips every
# other index record is caught), DIR/netmail (1 private netmail) and DIR/reference.json,
# what each message must read back as. Exit status: 0 made, 1 usage, 2 crashmail is not
# installed, 3 crashmail did not make the expected bases.
set -eu

fail() { status=$1; shift; echo "make_crashmail_bases: $*" >&2; exit "$status"; }

[ $# -eq 1 ] || fail 1 "usage: make_crashmail_bases.sh DIR"
for program in crashwrite crashmail; do
  [ -x "/usr/bin/$program" ] || fail 2 "/usr/bin/$program is missing (Debian package crashmail; scripts/install-deps)"
done
mkdir -p -- "$1"
out=$(cd -- "$1" && pwd -P)
case $out in *'"'*) fail 1 "DIR must not hold a double quote" ;; esac
work=$out/.work
mkdir -p -- "$work/inbound" "$work/outbound" "$work/temp" "$work/texts"
trap 'rm -rf -- "$work"' EXIT

# crashmail takes absolute paths only.
cat > "$work/prefs" <<EOF
SYSOP "Test Sysop"
LOGFILE "$work/log"
LOGLEVEL 3
DUPEFILE "$work/dupes" 200
DUPEMODE IGNORE
LOOPMODE IGNORE
DEFAULTZONE 2
INBOUND "$work/inbound"
OUTBOUND "$work/outbound"
TEMPDIR "$work/temp"
CREATEPKTDIR "$work/temp"
PACKETDIR "$work/outbound"
STATSFILE "$work/stats"
NOROUTE
AKA 2:250/1.0
DOMAIN "FidoNet"
NETMAIL "NETMAIL" 2:250/1.0 JAM "$out/netmail"
AREA "BAD" 2:250/1.0 JAM "$work/bad"
AREA "REF.ECHO" 2:250/1.0 JAM "$out/refecho"
EOF

# The texts; octal escapes are CP437 bytes (376 black square, 201 u umlaut, 311 315 273 a
# double box corner, bar and corner, 341 sharp s).
texts=$work/texts
printf 'Hello from the reference base.\nPlain ASCII line.\n' > "$texts/1"
printf 'A reply line.\n' > "$texts/2"
printf 'Dear John Caller,\nyour carrier dropped in menu FILES.\n\376\376\376 Quenlow 1.2 \376\376\376\n' > "$texts/3"
printf '%s\n' 'This first line is long on purpose, longer than the seventy-nine columns after which some readers wrap, so that a reader must keep it whole.' \
  '  Indented by two blanks.' '.' 'Last line.' > "$texts/4"
printf 'Box: \311\315\273 umlaut: \201 sharp s: \341\n' > "$texts/5"
printf 'This netmail is private.\n' > "$texts/6"

packets=0
toss() { # crashwrite's words: one packet, tossed at once
  packets=$((packets + 1))
  mkdir -p -- "$work/packet$packets"
  [ "$packets" -eq 1 ] || sleep 1 # crashwrite names packets and MSGIDs after the clock
  crashwrite DIR "$work/packet$packets" "$@" > "$work/crashwrite.log" 2>&1 ||
    fail 3 "crashwrite failed: $(cat "$work/crashwrite.log")"
  for packet in "$work/packet$packets"/*.pkt; do
    timeout 60 crashmail SETTINGS "$work/prefs" TOSSFILE "$packet" NOSECURITY >> "$work/toss.log" 2>&1 ||
      fail 3 "crashmail failed: $(tail -n 5 "$work/toss.log")"
  done
}
echo_area=(FROMADDR 2:250/10 AREA REF.ECHO ORIGIN "Reference origin")
toss "${echo_area[@]}" FROMNAME "Alice Sender" TONAME "All" SUBJECT "Reference echo one" TEXT "$texts/1"
toss "${echo_area[@]}" FROMNAME "Bob Replier" TONAME "Alice Sender" SUBJECT "Re: Reference echo one" TEXT "$texts/2"
toss "${echo_area[@]}" FROMNAME "SysOp" TONAME "John Caller" SUBJECT "Dropped carrier" TEXT "$texts/3"
toss "${echo_area[@]}" FROMNAME "Erin Formatter" TONAME "All" SUBJECT "Formatting cases" TEXT "$texts/4"
toss "${echo_area[@]}" FROMNAME "Frank Boxer" TONAME "All" SUBJECT "CP437 characters" TEXT "$texts/5"
toss FROMNAME "Carol Netmailer" FROMADDR 2:250/10 TONAME "Dave Receiver" TOADDR 2:250/1 \
  SUBJECT "Private netmail" TEXT "$texts/6"

[ ! -e "$work/bad.jhr" ] || fail 3 "crashmail put messages into its BAD area: $(tail -n 5 "$work/log")"
for base in refecho:5 netmail:1; do
  name=${base%:*}
  for extension in jhr jdt jdx jlr; do
    [ -f "$out/$name.$extension" ] || fail 3 "crashmail made no $out/$name.$extension"
  done
  [ $(($(wc -c < "$out/$name.jdx") / 8)) -eq "${base#*:}" ] || fail 3 "$name does not hold ${base#*:} messages"
done

# What each message reads back as (UTF-8). crashwrite adds a tear line and, in an echo
# area, an origin line, so only the first lines of each body are given.
cat > "$out/reference.json" <<'EOF'
{"refecho": [
  {"number": 1, "from": "Alice Sender", "to": "All", "subject": "Reference echo one", "private": false,
   "body_starts_with": ["Hello from the reference base.", "Plain ASCII line."]},
  {"number": 2, "from": "Bob Replier", "to": "Alice Sender", "subject": "Re: Reference echo one", "private": false,
   "body_starts_with": ["A reply line."]},
  {"number": 3, "from": "SysOp", "to": "John Caller", "subject": "Dropped carrier", "private": false,
   "body_starts_with": ["Dear John Caller,", "your carrier dropped in menu FILES.", "■■■ Quenlow 1.2 ■■■"]},
  {"number": 4, "from": "Erin Formatter", "to": "All", "subject": "Formatting cases", "private": false,
   "body_starts_with": ["This first line is long on purpose, longer than the seventy-nine columns after which some readers wrap, so that a reader must keep it whole.",
                        "  Indented by two blanks.", ".", "Last line."]},
  {"number": 5, "from": "Frank Boxer", "to": "All", "subject": "CP437 characters", "private": false,
   "body_starts_with": ["Box: ╔═╗ umlaut: ü sharp s: ß"]}
 ],
 "netmail": [
  {"number": 1, "from": "Carol Netmailer", "to": "Dave Receiver", "subject": "Private netmail", "private": true,
   "body_starts_with": ["This netmail is private."]}
 ]}
EOF
