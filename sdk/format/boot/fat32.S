# FAT32 boot region, sectors 0 to 2. The first part reads the region's sector 2 behind itself
# and runs it; the second part, finding no system files on a data volume, asks for another disk
# and restarts the machine on a key press.
.code16
.text
.globl _start
_start:
  jmp boot
  nop
  .fill 79, 1, 0          # OEM name and parameter block, filled by the formatter
  .ascii "FAT32   "       # bytes 82-89: file-system type
boot:
  cli
  xor %ax, %ax
  mov %ax, %ss
  mov $0x7C00, %sp
  mov %ax, %ds
  mov %ax, %es
  sti
  cld
  mov 0x7C1C, %ax
  mov 0x7C1E, %dx
  add $2, %ax
  adc $0, %dx
  mov %ax, dap_lba
  mov %dx, dap_lba + 2
  mov $dap, %si
  mov $0x42, %ah
  int $0x13
  jc io_error
  cmpw $0xAA55, 0x81FE
  jne io_error
  jmp second
io_error:
  mov $msg_io, %si
  jmp report
print:
  lodsb
  test %al, %al
  jz done
  mov $0x0E, %ah
  mov $7, %bx
  int $0x10
  jmp print
done:
  ret
report:
  call print
  mov $msg_replace, %si
  call print
  xor %ah, %ah
  int $0x16
  int $0x19
dap:
  .byte 16, 0
  .word 1, 0x8000, 0
dap_lba:
  .long 0, 0
msg_invalid: .asciz "\r\nInvalid system disk"
msg_io:      .asciz "\r\nDisk I/O error"
msg_replace: .asciz "\r\nReplace the disk, and then press any key\r\n"
.org 510
  .word 0xAA55
.org 1024                 # sector 2, loaded at 0:8000
second:
  mov $msg_invalid, %si
  jmp report
.org 1534
  .word 0xAA55
