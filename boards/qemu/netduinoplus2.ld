/* Memory layout of the QEMU images (netduinoplus2: STM32F405, 1 MiB flash, 192 KiB SRAM, no CCM). */
ENTRY(Reset_Handler)

/* The first 128 KiB stand for the chip's SRAM; QEMU's extra 64 KiB after it take
   what the board image puts in CCM, so both images have the same memory budget. */
MEMORY
{
  FLASH  (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM    (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
  CCMRAM (rw)  : ORIGIN = 0x20020000, LENGTH = 64K
}

/* The stack sits at the top of RAM; the C library's heap (semihosting stdio
   buffers) grows from the end of .bss up to it. */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 16K;
MIN_HEAP_SIZE = 4K;

SECTIONS
{
  .isr_vector : ALIGN(4)
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text : ALIGN(4)
  {
    *(.text .text.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    KEEP(*(.init)) KEEP(*(.fini))
  } > FLASH

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata.*)
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx : { __exidx_start = .; *(.ARM.exidx* .gnu.linkonce.armexidx.*) __exidx_end = .; } > FLASH

  .preinit_array : ALIGN(4)
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
  } > FLASH

  .init_array : ALIGN(4)
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .fini_array : ALIGN(4)
  {
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } > FLASH

  _sidata = LOADADDR(.data);
  .data : ALIGN(4)
  {
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH

  .bss (NOLOAD) : ALIGN(4)
  {
    _sbss = .;
    __bss_start__ = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = .;
  } > RAM

  .heap (NOLOAD) : ALIGN(8)
  {
    end = .;
    _end = .;
    __end__ = .;
  } > RAM

  .stack ORIGIN(RAM) + LENGTH(RAM) - STACK_SIZE (NOLOAD) :
  {
    _sstack = .;
    __HeapLimit = .;
    . = . + STACK_SIZE;
    _estack = .;
  } > RAM
  __stack = _estack;

  ASSERT(_sstack - end >= MIN_HEAP_SIZE, "RAM: data, heap and stack do not fit in 128 KiB")

  .ccmram (NOLOAD) : ALIGN(4)
  {
    *(.ccmram .ccmram.*)
  } > CCMRAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
