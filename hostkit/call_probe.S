/* probe_call's thunk for i686 (see call_probe.h). The call is made with known values in EBX, ESI,
   EDI and EBP, so this frame is found again afterwards through a static slot; not reentrant. */

    .bss
    .align 4
frame:      .space 4
after_eax:  .space 4
after_esp:  .space 4
after_ebx:  .space 4
after_esi:  .space 4
after_edi:  .space 4
after_ebp:  .space 4

    .text
    .globl _veltrane_probe_thunk
    .def _veltrane_probe_thunk; .scl 2; .type 32; .endef
/* void veltrane_probe_thunk(const void* fn, void* self, const uint32_t* words, int count,
                             int misalign, uint32_t out[7])
   out: eax, esp at the call, esp after it, ebx, esi, edi, ebp after it. */
_veltrane_probe_thunk:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  %ebp, frame

    movl  20(%ebp), %ecx            /* count */
    leal  (,%ecx,4), %edx
    movl  %esp, %eax
    subl  %edx, %eax
    subl  $64, %eax
    andl  $-16, %eax
    addl  24(%ebp), %eax            /* eax: ESP at the call */
    movl  16(%ebp), %esi
    xorl  %edi, %edi
1:  cmpl  %ecx, %edi
    jge   2f
    movl  (%esi,%edi,4), %ebx
    movl  %ebx, (%eax,%edi,4)
    incl  %edi
    jmp   1b
2:  movl  28(%ebp), %esi
    movl  %eax, 4(%esi)
    movl  12(%ebp), %ecx            /* self */
    movl  8(%ebp), %edx             /* fn */
    movl  %eax, %esp
    movl  $0x0B0B0B0B, %ebx
    movl  $0x5E5E5E5E, %esi
    movl  $0xD1D1D1D1, %edi
    movl  $0xB9B9B9B9, %ebp
    call  *%edx

    movl  %eax, after_eax
    movl  %esp, after_esp
    movl  %ebx, after_ebx
    movl  %esi, after_esi
    movl  %edi, after_edi
    movl  %ebp, after_ebp
    movl  frame, %ebp
    leal  -12(%ebp), %esp
    movl  28(%ebp), %esi
    movl  after_eax, %eax
    movl  %eax, 0(%esi)
    movl  after_esp, %eax
    movl  %eax, 8(%esi)
    movl  after_ebx, %eax
    movl  %eax, 12(%esi)
    movl  after_esi, %eax
    movl  %eax, 16(%esi)
    movl  after_edi, %eax
    movl  %eax, 20(%esi)
    movl  after_ebp, %eax
    movl  %eax, 24(%esi)
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
