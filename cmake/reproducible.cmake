# SPDX-License-Identifier: MIT
#
# The same sources give the same binaries wherever they are built: no path of
# the build machine leaves through the debugging information, __FILE__ or the
# symbol table. Sources are named from the top of the tree ("src/..."), and
# the directory the compiler ran in is ".", so that the debugging information
# names "./src/...", as a Debian package build names it.
#
# The binary tree is mapped after the source tree: the last map that matches
# wins, so a binary tree inside the source tree is named as a binary tree.
# The link takes the maps too: with whole-program optimisation the compiler
# runs again at link time, and the code it makes there names the directory it
# runs in.
set(_rangeprobe_prefix_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                            "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
add_compile_options(${_rangeprobe_prefix_maps})
add_link_options(${_rangeprobe_prefix_maps})
