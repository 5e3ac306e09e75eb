/* The forwarders for the OpenSSL functions the program calls (loader.h), from
   the list the build writes (openssl_functions.inc), for x86-64.

   Each forwarder jumps through a slot of its own. Until OpenSSL is open the
   slots are empty, and a forwarder goes to the shared first-call path, which
   keeps every register an argument may be in, has loader.cpp open OpenSSL
   and fill all slots, and then jumps on to the real function. The caller's
   arguments, stack and return address are never touched, so no forwarder
   needs to know its function's signature, and variadic functions pass too.

   The tables are plain bytes and the slots start zero: nothing here needs
   relocating when the program starts. Every symbol is hidden, so that no
   shared library loaded later (tls's, libcurl's) binds to a forwarder. */

/* The sonames, each ended by a NUL, then an empty one. */
        .section .rodata
        .globl  tmsh_openssl_libraries
        .hidden tmsh_openssl_libraries
tmsh_openssl_libraries:
#define TMSH_OPENSSL_LIBRARY(soname) .asciz soname;
#define TMSH_OPENSSL_FUNCTION(name)
#include "openssl_functions.inc"
#undef TMSH_OPENSSL_LIBRARY
#undef TMSH_OPENSSL_FUNCTION
        .byte   0

/* The function names in slot order, each ended by a NUL, then an empty one. */
        .globl  tmsh_openssl_names
        .hidden tmsh_openssl_names
tmsh_openssl_names:
#define TMSH_OPENSSL_LIBRARY(soname)
#define TMSH_OPENSSL_FUNCTION(name) .asciz #name;
#include "openssl_functions.inc"
#undef TMSH_OPENSSL_LIBRARY
#undef TMSH_OPENSSL_FUNCTION
        .byte   0

/* One slot per function, holding its address once OpenSSL is open. */
        .bss
        .p2align 3
        .globl  tmsh_openssl_slots
        .hidden tmsh_openssl_slots
tmsh_openssl_slots:
#define TMSH_OPENSSL_LIBRARY(soname)
#define TMSH_OPENSSL_FUNCTION(name) slot_##name: .skip 8;
#include "openssl_functions.inc"
#undef TMSH_OPENSSL_LIBRARY
#undef TMSH_OPENSSL_FUNCTION

        .text
.macro forwarder name
        .globl  \name
        .hidden \name
        .type   \name, @function
        .p2align 4
\name:
        movq    slot_\name(%rip), %r11
        testq   %r11, %r11
        jz      1f
        jmp     *%r11
1:      leaq    slot_\name(%rip), %r11
        jmp     first_call
        .size   \name, . - \name
.endm

#define TMSH_OPENSSL_LIBRARY(soname)
#define TMSH_OPENSSL_FUNCTION(name) forwarder name;
#include "openssl_functions.inc"
#undef TMSH_OPENSSL_LIBRARY
#undef TMSH_OPENSSL_FUNCTION

/* Entered by a jump from a forwarder with its slot's address in %r11 and the
   stack as the caller left it (8 bytes off 16-byte alignment). Saves the
   argument registers (%rax carries the vector-register count of a variadic
   call), calls tmsh_openssl_first_call(slot), which returns the filled
   slot's function or does not return, restores them and jumps on. */
        .type   first_call, @function
        .p2align 4
first_call:
        .cfi_startproc
        pushq   %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        pushq   %rdi
        pushq   %rsi
        pushq   %rdx
        pushq   %rcx
        pushq   %r8
        pushq   %r9
        pushq   %rax
        pushq   %r11
        subq    $128, %rsp
        movaps  %xmm0, 0(%rsp)
        movaps  %xmm1, 16(%rsp)
        movaps  %xmm2, 32(%rsp)
        movaps  %xmm3, 48(%rsp)
        movaps  %xmm4, 64(%rsp)
        movaps  %xmm5, 80(%rsp)
        movaps  %xmm6, 96(%rsp)
        movaps  %xmm7, 112(%rsp)
        movq    %r11, %rdi
        call    tmsh_openssl_first_call
        movq    %rax, 128(%rsp)         /* popped into %r11 below */
        movaps  0(%rsp), %xmm0
        movaps  16(%rsp), %xmm1
        movaps  32(%rsp), %xmm2
        movaps  48(%rsp), %xmm3
        movaps  64(%rsp), %xmm4
        movaps  80(%rsp), %xmm5
        movaps  96(%rsp), %xmm6
        movaps  112(%rsp), %xmm7
        addq    $128, %rsp
        popq    %r11
        popq    %rax
        popq    %r9
        popq    %r8
        popq    %rcx
        popq    %rdx
        popq    %rsi
        popq    %rdi
        popq    %rbp
        .cfi_def_cfa %rsp, 8
        jmp     *%r11
        .cfi_endproc
        .size   first_call, . - first_call

        .section .note.GNU-stack, "", @progbits
