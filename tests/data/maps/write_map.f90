! Writes a map of the P1 cell of 12 A on its 10 x 10 x 10 grid in the own
! format, as text (fortran.map) and as unformatted records (fortran.bin),
! with point (a, b, c) holding a + 10 b + 100 c + 0.25; the box runs from
! -2 to 7 along a, so that the reader folds it into the cell.
! Build and run: gfortran -o write_map write_map.f90 && ./write_map
program write_map
  implicit none
  integer(8), parameter :: na = 10, nb = 10, nc = 10
  integer(8), parameter :: amin = -2, amax = 7, bmin = 0, bmax = 9, cmin = 0, cmax = 9
  real(8) :: cell(6) = (/ 12d0, 12d0, 12d0, 90d0, 90d0, 90d0 /)
  real(8) :: sec((amax - amin + 1) * (bmax - bmin + 1))
  character(len=264) :: title
  character(len=80) :: short
  integer(8) :: a, b, c, k, i, ntitle
  ntitle = 1
  title = ' REMARKS written by a Fortran program'
  short = title(1:80)
  open (10, file='fortran.map', form='formatted', status='replace')
  open (11, file='fortran.bin', form='unformatted', status='replace')
  write (10, '(a)') ''
  write (10, '(i8,a)') ntitle, ' !NTITLE'
  write (10, '(a)') title
  write (10, '(9i8)') na, amin, amax, nb, bmin, bmax, nc, cmin, cmax
  write (10, '(6e12.5)') cell
  write (10, '(a)') 'ZYX'
  write (11) ntitle, short
  write (11) na, amin, amax, nb, bmin, bmax, nc, cmin, cmax
  write (11) cell
  write (11) 'ZYX'
  do c = cmin, cmax
    k = c - cmin
    i = 0
    do b = bmin, bmax
      do a = amin, amax
        i = i + 1
        sec(i) = modulo(a, na) + 10 * b + 100 * c + 0.25d0
      end do
    end do
    write (10, '(i8)') k
    write (10, '(6e12.5)') sec
    write (11) k
    write (11) sec
  end do
  write (10, '(i8)') -9999_8
  write (10, '(2(e12.4,1x))') 0d0, 1d0
  write (11) -9999_8
  write (11) 0d0, 1d0
  close (10)
  close (11)
end program write_map
