/* Placed in front of the text of pid 1 (linked with lld, see CMakeLists.txt):
   the start-up code of .init, the stubs of the C library's indirect
   functions and the compiler's start-up file are run at every start, so they
   sit beside the code that cmake/init-order.txt puts first instead of in a
   window of their own at the far end of the text. */
SECTIONS {
  .init : { KEEP (*(SORT_NONE(.init))) }
  .iplt : { *(.iplt) }
  .text.crt : { *crtbegin*.o(.text .text.*) }
} INSERT BEFORE .text;

/* The data that nothing writes after start-up (the C library's stream
   tables and cleanup lists) goes in front of the data, so that the pages
   written by start-up (.got.plt with the indirect functions' addresses,
   then the written variables, which cmake/init-order.txt puts first) lie
   together with the written zeroed data that follows them. */
SECTIONS {
  __libc_subfreeres : { *(__libc_subfreeres) }
  __libc_IO_vtables : { *(__libc_IO_vtables) }
  __libc_atexit : { *(__libc_atexit) }
  .got.plt : { *(.got.plt) }
} INSERT BEFORE .data;

/* The C library's list of pointers to free at exit (among them the time
   zone's table, written at the first conversion) goes in front of the
   zeroed data instead of after its 600 kB, in a page of its own. */
SECTIONS {
  __libc_freeres_ptrs : { *(__libc_freeres_ptrs) }
} INSERT BEFORE .bss;
