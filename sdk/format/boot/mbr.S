# Master boot record loader: moves itself out of the way, finds the active partition entry,
# reads that partition's first sector to 0:7C00 and jumps to it with DS:SI at the entry.
.code16
.text
.globl _start
_start:
  cli
  xor %ax, %ax
  mov %ax, %ss
  mov $0x7C00, %sp
  mov %ax, %ds
  mov %ax, %es
  sti
  cld
  mov $0x7C00, %si
  mov $0x0600, %di
  mov $0x0100, %cx
  rep movsw
  ljmp $0, $relocated
relocated:
  mov $(0x0600 + 446), %si
  mov $4, %cx
find:
  cmpb $0x80, (%si)
  je found
  cmpb $0, (%si)
  jne invalid
  add $16, %si
  loop find
  int $0x18
found:
  mov %si, %bp
check_rest:
  add $16, %si
  dec %cx
  jz load
  cmpb $0, (%si)
  je check_rest
invalid:
  mov $msg_invalid, %si
  jmp fail
load:
  mov $5, %di
retry:
  mov $0x41, %ah
  mov $0x55AA, %bx
  int $0x13
  jc chs
  cmp $0xAA55, %bx
  jne chs
  test $1, %cl
  jz chs
  mov 8(%bp), %ax
  mov %ax, dap_lba
  mov 10(%bp), %ax
  mov %ax, dap_lba + 2
  mov $dap, %si
  mov $0x42, %ah
  int $0x13
  jnc loaded
  jmp again
chs:
  mov $0x0201, %ax
  mov $0x7C00, %bx
  mov 1(%bp), %dh
  mov 2(%bp), %cx
  int $0x13
  jnc loaded
again:
  xor %ah, %ah
  int $0x13
  dec %di
  jnz retry
  mov $msg_error, %si
  jmp fail
loaded:
  cmpw $0xAA55, 0x7DFE
  mov $msg_missing, %si
  jne fail
  mov %bp, %si
  ljmp $0, $0x7C00
fail:
  lodsb
  test %al, %al
  jz halt
  mov $0x0E, %ah
  mov $7, %bx
  int $0x10
  jmp fail
halt:
  hlt
  jmp halt
dap:
  .byte 16, 0
  .word 1, 0x7C00, 0
dap_lba:
  .long 0, 0
msg_invalid: .asciz "Invalid partition table"
msg_error:   .asciz "Error loading operating system"
msg_missing: .asciz "Missing operating system"
