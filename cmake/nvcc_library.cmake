# Builds one CUDA shared library with nvcc and keeps the ptxas resource report.
# Called by CMakeLists.txt with NVCC, SRC, OUT, REPORT, MAP, ARCHS, INCLUDES.
set(gencode "")
foreach(arch ${ARCHS})
  # Machine code only (code=sm_XX): no PTX is embedded.
  list(APPEND gencode -gencode arch=compute_${arch},code=sm_${arch})
endforeach()
set(incs "")
foreach(dir ${INCLUDES})
  list(APPEND incs -I${dir})
endforeach()
# nvcc does not create the output directory.
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(
  COMMAND ${NVCC} -shared -O3 -std=c++17 ${gencode}
          --use_fast_math --fmad=false -cudart static
          -Xcompiler -fPIC,-fvisibility=hidden
          -Xlinker --version-script=${MAP} -Xlinker --no-undefined
          -Xptxas -v ${incs} -o ${OUT} ${SRC}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(WRITE ${REPORT} "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nvcc failed for ${SRC}:\n${out}${err}")
endif()
