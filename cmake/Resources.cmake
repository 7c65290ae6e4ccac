# kelvane_add_resource(TARGET TYPE ID FILE)
# Links FILE into TARGET as resource (TYPE, ID); platform::FindResource finds it at run time.
# The bytes are pulled in with .incbin, so large files cost no compile time.
function(kelvane_add_resource target type id file)
  string(MAKE_C_IDENTIFIER "kelvane_res_${type}_${id}" sym)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${sym}_${target}.cc)
  file(WRITE ${out}.in
"// Generated: resource ${type}/${id}
#include \"platform/resources.h\"
__asm__(\".section .rodata\\n\"
        \".global ${sym}_begin\\n.balign 16\\n${sym}_begin:\\n\"
        \".incbin \\\"@RES_FILE@\\\"\\n\"
        \".global ${sym}_end\\n${sym}_end:\\n.byte 0\\n.previous\\n\");
extern \"C\" const unsigned char ${sym}_begin[];
extern \"C\" const unsigned char ${sym}_end[];
static platform::ResourceRegistrar ${sym}_reg(\"${type}\", ${id}, ${sym}_begin, ${sym}_end);
")
  set(RES_FILE ${file})
  configure_file(${out}.in ${out} @ONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${out})
endfunction()
