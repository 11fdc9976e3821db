# exFAT boot sector. A volume this formatter writes holds no boot loader: the code reads the
# first extended boot sector (to tell a failing disk apart), then asks for the media to be
# removed and restarts the machine on a key press.
.code16
.text
.globl _start
_start:
  jmp boot
  nop
  .fill 117, 1, 0         # file-system name and parameters, filled by the formatter
boot:
  cli
  xor %ax, %ax
  mov %ax, %ss
  mov $0x7C00, %sp
  mov %ax, %ds
  mov %ax, %es
  sti
  cld
  mov 0x7C40, %ax
  mov 0x7C42, %dx
  add $1, %ax
  adc $0, %dx
  mov %ax, dap_lba
  mov %dx, dap_lba + 2
  mov 0x7C44, %ax
  mov %ax, dap_lba + 4
  mov 0x7C46, %ax
  mov %ax, dap_lba + 6
  mov $dap, %si
  mov $0x42, %ah
  int $0x13
  jc disk_error
  cmpw $0xAA55, 0x7FFE
  jne disk_error
  mov $msg_remove, %si
  jmp report
disk_error:
  mov $msg_error, %si
report:
  call print
  mov $msg_press, %si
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
  .word 1, 0x7E00, 0
dap_lba:
  .long 0, 0
msg_remove: .asciz "\r\nRemove disks or other media."
msg_error:  .asciz "\r\nDisk error"
msg_press:  .asciz "\r\nPress any key to restart\r\n"
.org 510
  .word 0xAA55
