# Writes the dashes of the man page help2man made as groff's own dash, so that
# the page reads right whatever the reader's locale (a raw UTF-8 dash shows as
# "???" where the terminal is not UTF-8).
file(READ "${FILE}" text)
string(REPLACE "—" "\\(em" text "${text}")
string(REPLACE "–" "\\(en" text "${text}")
file(WRITE "${FILE}" "${text}")
