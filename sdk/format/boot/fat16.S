# FAT12/FAT16 volume boot sector. A volume this formatter writes holds no system files, so the
# loader reads the first root-directory sector (to tell a failing disk apart), then asks for
# another disk and restarts the machine on a key press.
.code16
.text
.globl _start
_start:
  jmp boot
  nop
  .fill 51, 1, 0          # OEM name and parameter block, filled by the formatter
  .ascii "FAT12   "       # bytes 54-61: file-system type
  .word 0                 # bytes 62-63
boot:
  cli
  xor %ax, %ax
  mov %ax, %ss
  mov $0x7C00, %sp
  mov %ax, %ds
  mov %ax, %es
  sti
  cld
  # Root directory: hidden + reserved + FATs x sectors per FAT.
  mov 0x7C16, %ax
  xor %ch, %ch
  mov 0x7C10, %cl
  mul %cx
  add 0x7C0E, %ax
  adc $0, %dx
  add 0x7C1C, %ax
  adc 0x7C1E, %dx
  mov %ax, dap_lba
  mov %dx, dap_lba + 2
  mov $dap, %si
  mov $0x42, %ah
  int $0x13
  mov $msg_io, %si
  jc report
  mov $msg_invalid, %si
report:
  call print
  mov $msg_replace, %si
  call print
  xor %ah, %ah
  int $0x16
  int $0x19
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
dap:
  .byte 16, 0
  .word 1, 0x0500, 0
dap_lba:
  .long 0, 0
msg_invalid: .asciz "\r\nInvalid system disk"
msg_io:      .asciz "\r\nDisk I/O error"
msg_replace: .asciz "\r\nReplace the disk, and then press any key\r\n"
.org 510
  .word 0xAA55
