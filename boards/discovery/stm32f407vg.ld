/* Memory layout of the STM32F407VG board images: code and constants in flash, data in SRAM, the stack in SRAM or CCM. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
  CCMRAM (rw) : ORIGIN = 0x10000000, LENGTH = 64K  /* data only: no DMA, no instruction fetch */
}

/* 2 KiB unless the image asks for more (stick_add_firmware ... STACK_SIZE n). */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 2K;
/* 1: the stack sits at the bottom of CCM (stick_add_firmware ... STACK_IN_CCM), where an
   overflow leaves the memory instead of running into .bss. */
STACK_IN_CCM = DEFINED(STACK_IN_CCM) ? STACK_IN_CCM : 0;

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

  .init_array : ALIGN(4)
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .fini_array : ALIGN(4)
  {
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
  } > FLASH

  /* Initialised data: stored in flash right after the code, copied to the start of RAM. */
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
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  /* By default the stack follows the data; it grows down from _estack towards _ebss. */
  .stack (NOLOAD) : ALIGN(8)
  {
    __ram_stack_start = .;
    . = . + (STACK_IN_CCM ? 0 : STACK_SIZE);
    __ram_stack_end = .;
  } > RAM

  /* Or it is the first thing in CCM: below it there is no memory. */
  .ccm_stack (NOLOAD) : ALIGN(8)
  {
    __ccm_stack_start = .;
    . = . + (STACK_IN_CCM ? STACK_SIZE : 0);
    __ccm_stack_end = .;
  } > CCMRAM

  _sstack = STACK_IN_CCM ? __ccm_stack_start : __ram_stack_start;
  _estack = STACK_IN_CCM ? __ccm_stack_end : __ram_stack_end;
  ASSERT(!STACK_IN_CCM || __ccm_stack_start == ORIGIN(CCMRAM), "the CCM stack must start the CCM")

  /* Core-coupled RAM, declared for later use. Nothing copies or zeroes it:
     what goes here must be set up by its owner before use. */
  .ccmram (NOLOAD) : ALIGN(4)
  {
    *(.ccmram .ccmram.*)
  } > CCMRAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
