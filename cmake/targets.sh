# SPDX-FileCopyrightText: 2026 the rangeprobe authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The Linux targets (cmake/targets.tsv) for bash: source this file, then
#
#   targets COLUMN...   the named columns of every row, in the table's order:
#                       one row a line, its fields separated by tabs
#   package TOOL TRIPLE Debian's package of TOOL (g++, binutils) for the GNU
#                       triple, as package() of cmake/targets.py names it:
#                       its underscores become hyphens (g++-x86-64-linux-gnu)
targets_table=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/targets.tsv

targets() {
  awk -F '\t' -v OFS='\t' -v columns="$*" '
    /^#/ || !NF { next }
    !n {
      n = split(columns, want, " "); for (i = 1; i <= NF; i++) col[$i] = i
      for (i = 1; i <= n; i++) if (!(want[i] in col)) { print "targets: no column " want[i] > "/dev/stderr"; exit 2 }
      next
    }
    { for (i = 1; i <= n; i++) field[i] = $col[want[i]]
      line = field[1]; for (i = 2; i <= n; i++) line = line OFS field[i]; print line }' "$targets_table"
}

package() {
  local triple=$2
  echo "$1-${triple//_/-}"
}
